// Making a service connection, setting it up, and sending calls on it.
#include <cerrno>
#include <cstring>
#include <utility>

#include "ServiceConnectionInternal.h"
#include "platform/connection/EventLoop.h"
#include "platform/connection/FramedSocket.h"
#include "platform/connection/ServiceEndpoint.h"

namespace qb::plugins {

namespace pc = qb::platform::connection;
using detail::ConnectionAccess;
using detail::connectionError;
using detail::encodeArguments;
using qb::archive::Object;
using qb::archive::ObjectArray;

std::shared_ptr<ServiceConnection> ConnectionAccess::makeConnection(platform::UniqueFd socket) {
  auto impl = std::make_unique<ServiceConnection::Impl>();
  // The peer is identified while `socket` still owns the descriptor; after the move below, get()
  // on it would no longer name the connection. Nothing is read until resume() puts the socket on
  // the loop.
  impl->peer = pc::identifyPeer(socket.get());
  impl->socket = std::move(socket);
  pc::setSendTimeout(impl->socket.get(), static_cast<int>(impl->replyTimeout.count()));
  return std::make_shared<ServiceConnection>(std::move(impl));
}

ServiceConnection::ServiceConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ServiceConnection::~ServiceConnection() {
  // An invalidated connection has no socket left. Otherwise the loop must forget the descriptor
  // before impl_ is destroyed with it. The invalidation handler does not run from here, only from
  // invalidate().
  if (impl_->socket) {
    pc::EventLoop::main().unwatch(impl_->socket.get());
  }
}

std::shared_ptr<ServiceConnection> ServiceConnection::connectToService(
    std::string_view name, ServiceLookup lookup, std::optional<JXError>* error) {
  auto found =
      pc::connectToService(name, lookup == ServiceLookup::Privileged ? pc::LookupForm::Privileged
                                                                     : pc::LookupForm::Ordinary);
  if (!found) {
    qb::setError(error, connectionError(kQBServiceConnectionInvalid,
                                        "Unable to connect to service \"" + std::string(name) +
                                            "\": " + found.error().message()));
    return nullptr;
  }
  return ConnectionAccess::makeConnection(std::move(*found));
}

void ServiceConnection::setExportedInterface(ServiceInterface interface) {
  impl_->exportedInterface = std::move(interface);
}

void ServiceConnection::setExportedObject(std::shared_ptr<ServiceExportedObject> object) {
  impl_->exportedObject = std::move(object);
}

const std::shared_ptr<ServiceExportedObject>& ServiceConnection::exportedObject() const {
  return impl_->exportedObject;
}

void ServiceConnection::setRemoteInterface(ServiceInterface interface) {
  impl_->remoteInterface = std::move(interface);
  impl_->hasRemoteInterface = true;
}

void ServiceConnection::setInvalidationHandler(std::function<void()> handler) {
  impl_->invalidationHandler = std::move(handler);
}

void ServiceConnection::setReplyTimeout(std::chrono::milliseconds timeout) {
  // Zero and negative limits become 1 ms, so a limit of 0 still gives a positive wait. The same
  // value bounds sending on the socket and the wait for a reply in sendSynchronousMessage.
  impl_->replyTimeout = timeout.count() > 0 ? timeout : std::chrono::milliseconds(1);
  if (impl_->socket) {
    pc::setSendTimeout(impl_->socket.get(), static_cast<int>(impl_->replyTimeout.count()));
  }
}

void ServiceConnection::resume() {
  // A second resume() would register a second watch, and an invalidated connection has no socket
  // to watch. The connection must already be owned by a shared_ptr, or shared_from_this() below
  // throws.
  if (!impl_->valid || impl_->resumed) {
    return;
  }
  impl_->resumed = true;
  impl_->self = weak_from_this();
  // The loop's watch keeps the connection alive until it ends.
  std::shared_ptr<ServiceConnection> self = shared_from_this();
  pc::EventLoop::main().watch(impl_->socket.get(),
                              [self] { ConnectionAccess::handleReadable(*self); });
}

void ServiceConnection::invalidate() {
  if (!impl_->valid) {
    return;
  }
  // Cleared before any handler runs, so a handler that calls invalidate() again or sends a message
  // is turned away instead of re-entering this teardown.
  impl_->valid = false;
  // Keep ourselves alive to the end: the loop's watch may hold the last reference.
  std::shared_ptr<ServiceConnection> keep = weak_from_this().lock();
  if (impl_->socket) {
    pc::EventLoop::main().unwatch(impl_->socket.get());
    impl_->socket.reset();
  }
  // Taken out of the map first, so the loop below walks a list no handler can change. When fail()
  // leads here it has already ended the calls it found, with its own error.
  auto pending = std::move(impl_->pending);
  impl_->pending.clear();
  // The exported object may hold this connection (a handler does): letting it go here breaks the
  // cycle.
  auto exported = std::move(impl_->exportedObject);
  impl_->exportedObject.reset();
  const JXError error =
      connectionError(kQBServiceConnectionInvalid, "The connection was invalidated.");
  for (auto& [id, call] : pending) {
    if (call.onError) {
      call.onError(error);
    }
  }
  // Moved out before the call, so the handler runs at most once and what it captured is released
  // when this returns.
  auto handler = std::move(impl_->invalidationHandler);
  impl_->invalidationHandler = nullptr;
  if (handler) {
    handler();
  }
}

bool ServiceConnection::isValid() const { return impl_->valid; }

pid_t ServiceConnection::processIdentifier() const { return impl_->peer.pid; }
uid_t ServiceConnection::effectiveUserIdentifier() const { return impl_->peer.uid; }
gid_t ServiceConnection::effectiveGroupIdentifier() const { return impl_->peer.gid; }

std::optional<qb::plist::Value> ServiceConnection::valueForEntitlement(
    std::string_view entitlement) const {
  // Read once and kept for the life of the connection; only the running check below is repeated on
  // each call. It comes after the read, so a peer that exits in between yields nothing.
  if (!impl_->entitlements) {
    impl_->entitlements = pc::entitlementsOfPeer(impl_->peer);
  }
  // An entitlement outlives nothing: a peer that has exited holds none, whatever was read before.
  if (!pc::peerIsRunning(impl_->peer)) {
    return std::nullopt;
  }
  const qb::plist::Value* value = impl_->entitlements->find(entitlement);
  if (value == nullptr) {
    return std::nullopt;
  }
  return *value;
}

void ServiceConnection::sendMessage(std::string_view selector, ObjectArray arguments,
                                    std::function<void(ObjectArray)> replyHandler,
                                    std::function<void(const JXError&)> errorHandler) {
  auto reportError = [&errorHandler](const JXError& error) {
    if (errorHandler) {
      errorHandler(error);
    }
  };
  if (!impl_->valid || !impl_->resumed) {
    reportError(connectionError(kQBServiceConnectionInvalid, "The connection is not running."));
    return;
  }
  const ServiceMethod* method =
      impl_->hasRemoteInterface ? impl_->remoteInterface.find(selector) : nullptr;
  if (method == nullptr || method->argumentClasses.size() != arguments.size()) {
    reportError(connectionError(kQBServiceConnectionMessageRefused,
                                "The operation is not part of the remote interface."));
    return;
  }
  auto encoded = encodeArguments(arguments);
  if (!encoded) {
    reportError(connectionError(kQBServiceConnectionMessageRefused,
                                "The arguments of the message cannot be archived."));
    return;
  }
  pc::Frame frame;
  frame.kind = pc::FrameKind::Call;
  frame.selector = std::string(selector);
  frame.arguments = std::move(*encoded);
  // Only a call that expects a reply takes an id. Counting starts at 1, so the first two such
  // calls get 1 and 2, and 0 is left to mark a one-way call for both ends.
  if (method->replyClasses) {
    frame.id = impl_->nextId++;
  }
  auto bytes = pc::encodeFrame(frame);
  if (!bytes) {
    reportError(connectionError(kQBServiceConnectionMessageRefused, bytes.error().message));
    return;
  }
  // Registered before the bytes go out, so that if sending fails, fail() finds the call and
  // reports to it. errorHandler is moved away here, so reportError no longer reaches the caller of
  // a call with an id.
  if (frame.id != 0) {
    impl_->pending.emplace(frame.id, Impl::Pending{method->replyClasses, std::move(replyHandler),
                                                   std::move(errorHandler)});
  }
  if (auto sent = pc::sendFrameBytes(impl_->socket.get(), *bytes); !sent) {
    // The peer is gone or stuck: the connection cannot go on, and every waiting call learns so.
    const std::string reason = sent.error().message();
    // A one-way call is not in the pending map, so fail() would not reach it; a call with an id
    // gets its error from fail() instead.
    if (frame.id == 0) {
      reportError(connectionError(kQBServiceConnectionInterrupted, reason));
    }
    ConnectionAccess::fail(*this, kQBServiceConnectionInterrupted, reason);
  }
}

void ServiceConnection::sendSynchronousMessage(
    std::string_view selector, ObjectArray arguments,
    const std::function<void(ObjectArray)>& replyHandler,
    const std::function<void(const JXError&)>& errorHandler) {
  std::shared_ptr<ServiceConnection> keep = weak_from_this().lock();
  const ServiceMethod* method =
      impl_->hasRemoteInterface ? impl_->remoteInterface.find(selector) : nullptr;
  if (method != nullptr && !method->replyClasses) {
    // Nothing to wait for: an operation without a reply is sent and done.
    sendMessage(selector, std::move(arguments), nullptr, errorHandler);
    return;
  }
  std::optional<ObjectArray> reply;
  std::optional<JXError> failure;
  bool done = false;
  const std::uint64_t id = impl_->nextId;  // the id sendMessage gives a call that answers
  // Both handlers write to locals of this function by reference. The loop below therefore ends
  // only when the call has left the pending map: answered, failed, or erased on timeout. A refusal
  // inside sendMessage sets done at once, and the loop is skipped.
  sendMessage(
      selector, std::move(arguments),
      [&](ObjectArray answer) {
        reply = std::move(answer);
        done = true;
      },
      [&](const JXError& error) {
        failure = error;
        done = true;
      });
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + impl_->replyTimeout;
  while (!done) {
    // The time left is worked out anew on each pass, so other frames do not extend the limit: with
    // 200 ms allowed and an unrelated frame handled after 150 ms, the next wait gets 50 ms. Less
    // than a whole millisecond is cut to 0 and counts as expired.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    Expected<bool, std::error_code> ready =
        left.count() > 0 && impl_->socket
            ? pc::waitReadable(impl_->socket.get(), static_cast<int>(left.count()))
            : Expected<bool, std::error_code>(false);
    // The frame may be a reply to another call or a call of the peer, which is served right here;
    // the wait goes on until one of the handlers above sets done.
    if (ready && *ready) {
      ConnectionAccess::handleReadable(*this);
      continue;
    }
    // Silence for the whole timeout (or a wait that failed): the call ends with an error and the
    // connection stays, so a late reply is dropped as one nobody waits for.
    impl_->pending.erase(id);
    failure = !ready ? connectionError(kQBServiceConnectionInterrupted, ready.error().message())
                     : connectionError(kQBServiceConnectionTimedOut,
                                       "No reply came within the time limit.");
    done = true;
  }
  if (reply) {
    if (replyHandler) {
      replyHandler(std::move(*reply));
    }
  } else if (failure && errorHandler) {
    errorHandler(*failure);
  }
}

}  // namespace qb::plugins
