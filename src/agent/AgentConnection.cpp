// The agent's end of a client connection: one request in, its reply out.
#include <utility>

#include "agent/AgentProtocol.h"
#include "platform/registry/ServiceRegistry.h"

namespace qb::agent {

namespace channel = qb::platform::channel;

AgentConnection AgentConnection::accept(int listener) {
  return AgentConnection(platform::registry::acceptConnection(listener).connection);
}

AgentConnection::Next AgentConnection::readRequest() {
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
  if (const auto header = channel::readHeader(received.packet.bytes)) {
    next.id = header->id;
    next.replyEndpoint = header->reply;
  }
  RequestResult parsed = parseRequest(std::move(received.packet));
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
