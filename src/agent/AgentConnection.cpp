// The agent's end of a client connection: one request in, its reply out.
#include <memory>
#include <utility>
#include <vector>

#include "agent/AgentProtocol.h"
#include "platform/registry/ServiceRegistry.h"

namespace qb::agent {

namespace channel = qb::platform::channel;

AgentConnection AgentConnection::accept(int listener) {
  return AgentConnection(platform::registry::acceptConnection(listener).connection);
}

namespace {

// Gives the bytes back to every budget they were taken from.
struct Reservation {
  std::vector<RequestBudget*> budgets;
  std::uint64_t bytes = 0;
  ~Reservation() {
    for (RequestBudget* budget : budgets) budget->giveBack(bytes);
  }
};

}  // namespace

AgentConnection::Next AgentConnection::readRequest(std::span<RequestBudget* const> budgets) {
  Next next;
  channel::ReceiveResult received = channel::receivePacket(connection_.get());
  if (received.status != 0) {
    next.status = received.status;
    return next;
  }
  if (received.peerGone) {
    next.closed = true;
    return next;
  }
  std::uint64_t limit = kMaxRequestBufferBytes;
  if (const auto header = channel::readHeader(received.packet.bytes)) {
    next.id = header->id;
    next.replyEndpoint = header->reply;
    if (const RoutineLayout* routine = routineLayout(header->id)) {
      limit = requestBufferLimit(*routine);
    }
  }
  // The claims first: nothing of a buffer is read before the routine's limit and the budgets
  // have room for all of them.
  if (const std::optional<std::uint64_t> claimed =
          channel::claimedBufferBytes(received.packet.bytes);
      claimed && *claimed > 0) {
    if (*claimed > limit) {
      next.status = kRequestTooLarge;
      return next;
    }
    auto reservation = std::make_shared<Reservation>();
    reservation->bytes = *claimed;
    for (RequestBudget* budget : budgets) {
      if (!budget->take(*claimed)) {
        next.status = kRequestBusy;
        return next;  // the reservation gives back what was taken
      }
      reservation->budgets.push_back(budget);
    }
    next.reservation = std::move(reservation);
  }
  RequestResult parsed = parseRequest(std::move(received.packet), limit);
  next.status = parsed.status;
  next.request = std::move(parsed.request);
  return next;
}

std::int32_t AgentConnection::sendReply(const ParsedRequest& request, const ReplyContent& reply) {
  bool carriesBuffers = false;
  const std::vector<std::uint8_t> body = encodeReplyBody(*request.routine, reply, &carriesBuffers);
  return channel::sendMessage(
      connection_.get(),
      replyMessage(*request.routine, request.replyEndpoint, reply, body, carriesBuffers));
}

std::int32_t AgentConnection::sendError(std::int32_t id, std::uint32_t replyEndpoint,
                                        std::int32_t code) {
  const std::vector<std::uint8_t> body = encodeErrorReplyBody(code);
  channel::OutgoingMessage message;
  // The id came from the client: add without overflowing.
  message.id = static_cast<std::int32_t>(static_cast<std::uint32_t>(id) + kReplyIdOffset);
  message.destination = replyEndpoint;
  message.body = body;
  return channel::sendMessage(connection_.get(), message);
}

}  // namespace qb::agent
