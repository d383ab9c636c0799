// What comes in on a service connection: replies to waiting calls and calls of the peer, and the
// replies sent back.
#include <cerrno>

#include "ServiceConnectionInternal.h"
#include "platform/connection/FramedSocket.h"

namespace qb::plugins {

namespace pc = qb::platform::connection;
using qb::archive::Object;
using qb::archive::ObjectArray;

namespace detail {

void ConnectionAccess::fail(ServiceConnection& connection, std::int64_t code,
                            std::string_view description) {
  ServiceConnection::Impl& impl = *connection.impl_;
  if (!impl.valid) {
    return;
  }
  // The callers learn why their calls ended before the connection says it is invalid.
  auto pending = std::move(impl.pending);
  // The connection still counts as valid while these handlers run. A call one of them starts goes
  // into the emptied map, not the list being walked, and is ended at the latest by invalidate()
  // below.
  impl.pending.clear();
  const JXError error = connectionError(code, description);
  for (auto& [id, call] : pending) {
    if (call.onError) {
      call.onError(error);
    }
  }
  connection.invalidate();
}

// `arguments` counts only with a failure of None; with any other failure the frame carries just
// the failure. An id of 0 belongs to a one-way call, for which nothing is sent.
void ConnectionAccess::sendReply(ServiceConnection& connection, std::uint64_t id,
                                 const ObjectArray* arguments, pc::ReplyFailure failure) {
  ServiceConnection::Impl& impl = *connection.impl_;
  if (!impl.valid || id == 0) {
    return;
  }
  pc::Frame frame;
  frame.kind = pc::FrameKind::Reply;
  frame.id = id;
  frame.failure = failure;
  if (arguments != nullptr && failure == pc::ReplyFailure::None) {
    auto encoded = encodeArguments(*arguments);
    if (encoded) {
      frame.arguments = std::move(*encoded);
    } else {
      frame.failure = pc::ReplyFailure::ReplyNotEncodable;
    }
  }
  auto bytes = pc::encodeFrame(frame);
  // When the frame does not encode with its arguments, it is tried again without them, so the peer
  // learns of the failure instead of waiting for a reply that does not come.
  if (!bytes) {
    frame.arguments.clear();
    frame.failure = pc::ReplyFailure::ReplyNotEncodable;
    bytes = pc::encodeFrame(frame);
  }
  if (!bytes || !pc::sendFrameBytes(impl.socket.get(), *bytes)) {
    fail(connection, kQBServiceConnectionInterrupted, "Sending a reply failed.");
  }
}

void ConnectionAccess::handleReadable(ServiceConnection& connection) {
  ServiceConnection::Impl& impl = *connection.impl_;
  if (!impl.valid || !impl.socket) {
    return;
  }
  std::shared_ptr<ServiceConnection> keep = connection.weak_from_this().lock();
  auto received = pc::receiveFrameBytes(impl.socket.get());
  if (!received) {
    // Having nothing to read right now leaves the connection as it is; any other failure to
    // receive ends it.
    if (received.error().status == pc::ReceiveStatus::Failed &&
        (received.error().error == EAGAIN || received.error().error == EWOULDBLOCK)) {
      return;
    }
    // Closed, malformed, or broken: nothing more can be read in step with the peer.
    fail(connection, kQBServiceConnectionInterrupted,
         received.error().status == pc::ReceiveStatus::Closed
             ? "The peer closed the connection."
             : "The connection failed: " + received.error().message);
    return;
  }
  auto frame = pc::decodeFrame(*received);
  if (!frame) {
    fail(connection, kQBServiceConnectionInterrupted,
         "The peer sent a malformed frame: " + frame.error().message);
    return;
  }
  if (frame->kind == pc::FrameKind::Reply) {
    auto found = impl.pending.find(frame->id);
    if (found == impl.pending.end()) {
      return;  // a reply that came after its call gave up waiting
    }
    // Taken out of the map before its handler runs: the handler may change the map, and a second
    // reply with the same id then finds nobody waiting.
    ServiceConnection::Impl::Pending call = std::move(found->second);
    impl.pending.erase(found);
    if (frame->failure != pc::ReplyFailure::None) {
      if (call.onError) {
        call.onError(errorForFailure(frame->failure));
      }
      return;
    }
    auto arguments =
        decodeArguments(frame->arguments,
                        call.replyClasses ? std::vector<qb::archive::ClassList>{*call.replyClasses}
                                          : std::vector<qb::archive::ClassList>{});
    if (!arguments) {
      if (call.onError) {
        call.onError(connectionError(kQBServiceConnectionReplyRefused,
                                     "The reply held a class that is not admitted."));
      }
      return;
    }
    if (call.onReply) {
      call.onReply(std::move(*arguments));
    }
    return;
  }
  // A call of the peer.
  const ServiceMethod* method = impl.exportedInterface.find(frame->selector);
  // For a one-way call, this and the refusals below send nothing, since sendReply drops an id of
  // 0: the call just ends.
  if (method == nullptr || !impl.exportedObject) {
    sendReply(connection, frame->id, nullptr, pc::ReplyFailure::UnknownSelector);
    return;
  }
  if (method->replyClasses.has_value() != (frame->id != 0)) {
    // A call that wants a reply the operation does not give, or the reverse.
    sendReply(connection, frame->id, nullptr, pc::ReplyFailure::ArgumentsRefused);
    return;
  }
  auto arguments = decodeArguments(frame->arguments, method->argumentClasses);
  if (!arguments) {
    sendReply(connection, frame->id, nullptr, pc::ReplyFailure::ArgumentsRefused);
    return;
  }
  // The depth grows when a handler waits in sendSynchronousMessage, which comes back into
  // handleReadable. With the limit of 8, a call arriving at depth 7 is served and one arriving at
  // depth 8 is answered Busy.
  if (impl.depth >= kMaxNestedCalls) {
    sendReply(connection, frame->id, nullptr, pc::ReplyFailure::Busy);
    return;
  }
  auto state = std::make_shared<ServiceReply::State>();
  state->connection = connection.weak_from_this();
  state->id = frame->id;
  // A one-way call starts out answered, so its ServiceReply sends nothing, not even NoReply when
  // it is destroyed.
  state->answered = frame->id == 0;
  // Held by a local of its own: the handler may invalidate the connection, which drops
  // impl.exportedObject in the middle of the call.
  std::shared_ptr<ServiceExportedObject> object = impl.exportedObject;
  ++impl.depth;
  object->handleServiceCall(*method, std::move(*arguments), ServiceReply(std::move(state)));
  // `keep` still holds the connection, so impl can be used even after an invalidation. A handler
  // may have moved the reply away to answer later; such a call no longer counts toward the depth.
  --impl.depth;
}

}  // namespace detail
}  // namespace qb::plugins
