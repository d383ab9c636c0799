/*
 * Answers one call of the peer at most once, with the handler's arguments or, when the reply is
 * dropped unanswered, with a NoReply failure. The state is marked answered before anything is
 * sent, and it holds the connection weakly, so a reply kept for later does not keep the connection
 * alive.
 */
#include <utility>

#include "ServiceConnectionInternal.h"

namespace qb::plugins {

namespace pc = qb::platform::connection;
using detail::ConnectionAccess;
using qb::archive::ObjectArray;

ServiceReply::ServiceReply() = default;
ServiceReply::ServiceReply(std::shared_ptr<State> state) : state_(std::move(state)) {}
ServiceReply::ServiceReply(ServiceReply&&) noexcept = default;

ServiceReply& ServiceReply::operator=(ServiceReply&& other) noexcept {
  if (this != &other) {
    ServiceReply dropped(std::move(*this));  // an unanswered reply being replaced says so
    state_ = std::move(other.state_);
  }
  return *this;
}

ServiceReply::~ServiceReply() {
  if (state_ && !state_->answered) {
    state_->answered = true;
    if (auto connection = state_->connection.lock()) {
      ConnectionAccess::sendReply(*connection, state_->id, nullptr, pc::ReplyFailure::NoReply);
    }
  }
}

bool ServiceReply::operator()(ObjectArray arguments) {
  if (!state_ || state_->answered) {
    return false;
  }
  state_->answered = true;
  auto connection = state_->connection.lock();
  if (!connection || !connection->isValid()) {
    return false;
  }
  ConnectionAccess::sendReply(*connection, state_->id, &arguments, pc::ReplyFailure::None);
  // True says the reply was handed on, not that it arrived: a failed send ends the connection
  // inside sendReply.
  return true;
}

bool ServiceReply::pending() const { return state_ && !state_->answered; }

}  // namespace qb::plugins
