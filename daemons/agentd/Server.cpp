/*
 * Accepts connections on a listener and serves each on a thread of its own until the peer closes,
 * falls idle or the server stops. run admits a connection by its peer's uid and hands it to
 * serveConnection, which reads a request, dispatches it through the routine table and replies
 * before reading the next. The stop event is polled beside every descriptor and is never read
 * back, so one write wakes all the threads. mutex_ guards the worker list and the `finished`
 * flags: a thread sets its flag last, and run joins it later.
 */
#include "Server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "ServerIdentity.h"
#include "agent/AgentProtocol.h"
#include "foundation/log/Log.h"
#include "platform/channel/Channel.h"
#include "platform/registry/ServiceRegistry.h"

namespace qb::agentd {
namespace {

namespace channel = platform::channel;

enum class Wait { Readable, Stopping, Idle };

// Waits until `fd` is readable, the stop event is set or `timeoutMs` passed (-1: no time-out).
Wait waitFor(int fd, int wake, int timeoutMs) {
  // The stop event is looked at before `fd`, so a peer that keeps sending cannot hold off a stop.
  // Any event on `fd` counts as readable, a hang-up included: the read that follows then finds out
  // what happened.
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wait::Stopping;
    if (n == 0) return Wait::Idle;
    if (fds[1].revents != 0) return Wait::Stopping;
    return fds[0].revents != 0 ? Wait::Readable : Wait::Stopping;
  }
}

// Waits until `fd` is readable or the stop event is set; false when stopping (or on error).
bool waitReadable(int fd, int wake) { return waitFor(fd, wake, -1) == Wait::Readable; }

// These statuses describe a request that was received but cannot be served, so the connection can
// go on after an error reply. With any other status serveConnection drops the connection.
bool answersWithError(std::int32_t status) {
  return status == agent::kRequestMalformed || status == agent::kRequestUnknownRoutine ||
         status == agent::kRequestTooLarge || status == agent::kRequestBusy;
}

bool expectsReply(std::int32_t id) {
  const agent::RoutineLayout* layout = agent::routineLayout(id);
  // An unknown routine has no layout and does get an answer, otherwise its sender would wait in
  // vain. A routine declared without a reply gets none, not even for an error.
  return layout == nullptr || layout->replyForm != agent::ReplyForm::None;
}

RoutineRequest decoded(const agent::ParsedRequest& parsed) {
  RoutineRequest request;
  request.routine = parsed.routine->id;
  request.buffers.reserve(parsed.buffers.size());
  for (const channel::ReceivedBuffer& buffer : parsed.buffers)
    request.buffers.push_back(buffer.bytes);
  request.arguments.reserve(parsed.arguments.size());
  for (const agent::ParsedArgument& argument : parsed.arguments) {
    if (const auto* integer = std::get_if<std::int32_t>(&argument)) {
      request.arguments.emplace_back(*integer);
    } else {
      // Whatever is not an integer is taken as text; an argument of a third kind would make
      // std::get throw.
      request.arguments.emplace_back(std::get<std::string>(argument));
    }
  }
  return request;
}

}  // namespace

Server::Server(const RoutineTable& routines, Options options)
    : routines_(routines),
      options_(options),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      budget_(options.bufferBudget) {}

Server::~Server() {
  requestStop();
  std::lock_guard lock(mutex_);
  for (Worker& worker : workers_) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

void Server::requestStop() {
  const std::uint64_t one = 1;
  // The event stays set: every thread that polls it from now on sees it.
  [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof(one));
}

std::size_t Server::activeConnections() const {
  std::lock_guard lock(mutex_);
  std::size_t active = 0;
  for (const Worker& worker : workers_) active += worker.finished ? 0 : 1;
  return active;
}

void Server::reapFinished() {
  std::list<Worker> done;
  {
    std::lock_guard lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      // The successor is taken first, because after the splice `it` belongs to `done` and stepping
      // on from it would leave workers_.
      auto next = std::next(it);
      if (it->finished) done.splice(done.end(), workers_, it);
      it = next;
    }
  }
  // Joined without the lock, so that a thread that is just ending does not hold up others that
  // need mutex_.
  for (Worker& worker : done) worker.thread.join();
}

// Expects mutex_ to be held, as run does.
bool Server::admits(uid_t uid) const {
  // Connections that finished still count until they are reaped, which happens before every
  // accept: a place is given back as soon as its thread is done.
  const std::size_t open = workers_.size();
  if (uid == 0) return open < options_.maxConnections;
  // The cap on the reserve keeps the unsigned subtraction from wrapping. With 64 connections and a
  // reserve of 8, other users are refused once 56 are open; a reserve of 10 out of 4 becomes 4 and
  // admits the super-user alone.
  const std::size_t reserve = std::min(options_.superUserReserve, options_.maxConnections);
  if (open >= options_.maxConnections - reserve) return false;
  std::size_t mine = 0;
  for (const Worker& worker : workers_) mine += worker.uid == uid ? 1 : 0;
  return mine < options_.maxConnectionsPerUser;
}

void Server::run(int listener) {
  while (waitReadable(listener, wake_.get())) {
    reapFinished();
    platform::registry::AcceptResult accepted = platform::registry::acceptConnection(listener);
    if (!accepted.connection) {
      // These errors mean that the waiting connection vanished or the call was interrupted, which
      // is normal; the loop just waits again.
      if (accepted.error != -EAGAIN && accepted.error != -EINTR &&
          accepted.error != -ECONNABORTED) {
        logMessage(LogLevel::Error, "agentd: accepting a connection failed: %d", accepted.error);
      }
      continue;
    }
    platform::registry::PeerCredentials peer;
    if (!platform::registry::peerCredentials(accepted.connection.get(), &peer)) {
      logMessage(LogLevel::Error, "agentd: the peer of a connection cannot be identified; closed");
      continue;
    }
    std::lock_guard lock(mutex_);
    if (!admits(peer.uid)) {
      logMessage(LogLevel::Failure, "agentd: %zu connections open; one more of uid %u is closed",
                 workers_.size(), static_cast<unsigned>(peer.uid));
      continue;
    }
    workers_.emplace_back();
    // The thread keeps this pointer for its whole life. That works because workers_ is a list:
    // adding, removing or splicing other entries leaves an element at its address.
    Worker* worker = &workers_.back();
    worker->fd = accepted.connection.get();
    worker->uid = peer.uid;
    worker->thread =
        std::thread(&Server::serveConnection, this, worker, std::move(accepted.connection));
  }
  // Stopping: every connection thread sees the event at its next wait.
  std::list<Worker> all;
  {
    std::lock_guard lock(mutex_);
    // The entries are taken out under the lock and joined after it is released: each thread needs
    // mutex_ to set `finished`, so joining while holding it would never end.
    all.splice(all.end(), workers_);
  }
  for (Worker& worker : all) worker.thread.join();
}

void Server::serveConnection(Worker* worker, platform::UniqueFd fd) {
  const std::optional<Caller> caller = callerOfConnection(fd.get());
  if (!caller) {
    logMessage(LogLevel::Error, "agentd: the peer of a connection cannot be identified; closed");
  } else {
    agent::AgentConnection connection(std::move(fd));
    agent::RequestBudget own(options_.connectionBufferBudget);
    // Each request is read against both budgets, the connection's own and the one all connections
    // share, so a single peer cannot use up the shared one unless its own allows that.
    agent::RequestBudget* const budgets[] = {&own, &budget_};
    const int idle = options_.idleTimeoutMs > 0 ? options_.idleTimeoutMs : -1;
    for (;;) {
      // The idle time starts anew with every wait, so it measures the gap between requests and not
      // the time a handler takes.
      const Wait waited = waitFor(connection.fd(), wake_.get(), idle);
      if (waited == Wait::Idle) {
        logMessage(LogLevel::Debug, "agentd: idle connection of uid %u closed",
                   static_cast<unsigned>(caller->uid));
        break;
      }
      if (waited != Wait::Readable) break;
      agent::AgentConnection::Next next = connection.readRequest(budgets);
      if (next.closed) break;
      if (!next.request) {
        if (!answersWithError(next.status)) {
          // The packet itself could not be received: the framing is lost.
          logMessage(LogLevel::Failure, "agentd: connection of uid %u dropped: status %d",
                     static_cast<unsigned>(caller->uid), next.status);
          break;
        }
        logMessage(LogLevel::Failure, "agentd: unusable request %d from uid %u: status %d", next.id,
                   static_cast<unsigned>(caller->uid), next.status);
        if (expectsReply(next.id)) connection.sendError(next.id, next.replyEndpoint, next.status);
        continue;
      }
      const agent::ParsedRequest& parsed = *next.request;
      // The handler runs on this thread, so requests of one connection are served in order while
      // those of different connections may run at once.
      const RoutineReply reply = routines_.dispatch(*caller, decoded(parsed));
      if (parsed.routine->replyForm == agent::ReplyForm::None) continue;

      agent::ReplyContent content;
      content.errorForm = reply.errorForm;
      content.returnCode = reply.returnCode;
      content.values = reply.values;
      if (!reply.errorForm && parsed.routine->replyForm == agent::ReplyForm::Buffers) {
        // The layout fixes how many buffers the peer expects. If it says 2 and a handler returns
        // 1, the peer gets an error instead of a reply that does not fit the layout.
        if (reply.buffers.size() != parsed.routine->replyBuffers) {
          logMessage(LogLevel::Error, "agentd: %s answered with %zu buffers",
                     std::string(parsed.routine->name).c_str(), reply.buffers.size());
          content.errorForm = true;
          content.returnCode = kStatusStoreFailure;
        } else {
          for (const auto& buffer : reply.buffers) content.buffers.emplace_back(buffer);
        }
      }
      // An error carrying code 0 would read as success, so it is given a failure code.
      if (content.errorForm && content.returnCode == 0) content.returnCode = kStatusStoreFailure;
      const std::int32_t sent = connection.sendReply(parsed, content);
      if (sent != 0) {
        logMessage(LogLevel::Failure, "agentd: reply to uid %u not sent: %d",
                   static_cast<unsigned>(caller->uid), sent);
        break;
      }
    }
  }
  // Setting the flag must stay the last use of `worker`: once the lock is released, reapFinished
  // may take the entry, join this thread and destroy it.
  std::lock_guard lock(mutex_);
  worker->finished = true;
}

}  // namespace qb::agentd
