#include <quorbis/plugins/ServiceConnection.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "foundation/archive/KeyedArchive.h"
#include "platform/connection/EventLoop.h"
#include "platform/connection/Frame.h"
#include "platform/connection/FramedSocket.h"
#include "platform/connection/PeerIdentity.h"
#include "platform/connection/ServiceEndpoint.h"

namespace qb::plugins {

namespace pc = qb::platform::connection;
using qb::archive::Object;
using qb::archive::ObjectArray;

namespace {

// Calls served inside one another while synchronous calls wait; deeper nesting is refused, so a
// peer that keeps calling back cannot grow our stack without bound.
constexpr int kMaxNestedCalls = 8;

JXError connectionError(std::int64_t code, std::string_view description) {
  qb::plist::Dictionary userInfo;
  userInfo.set(JXLocalizedDescriptionKey, std::string(description));
  return JXError(std::string(kQBServiceConnectionErrorDomain), code, std::move(userInfo));
}

JXError errorForFailure(pc::ReplyFailure failure) {
  switch (failure) {
    case pc::ReplyFailure::NoReply:
      return connectionError(kQBServiceConnectionNoReply, "The peer did not reply.");
    case pc::ReplyFailure::UnknownSelector:
      return connectionError(kQBServiceConnectionMessageRefused,
                             "The peer does not export this operation.");
    case pc::ReplyFailure::ArgumentsRefused:
      return connectionError(kQBServiceConnectionMessageRefused,
                             "The peer refused the arguments of the message.");
    case pc::ReplyFailure::ReplyNotEncodable:
      return connectionError(kQBServiceConnectionReplyRefused,
                             "The peer's reply could not be encoded.");
    case pc::ReplyFailure::Busy:
      return connectionError(kQBServiceConnectionMessageRefused,
                             "The peer is serving too many nested calls.");
    case pc::ReplyFailure::None:
      break;
  }
  return connectionError(kQBServiceConnectionInterrupted, "The connection failed.");
}

std::optional<ObjectArray> decodeArguments(const std::vector<qb::plist::Data>& encoded,
                                           const std::vector<qb::archive::ClassList>& classes) {
  if (encoded.size() != classes.size()) {
    return std::nullopt;
  }
  ObjectArray arguments;
  arguments.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    auto unarchiver = qb::archive::KeyedUnarchiver::open(encoded[i].bytes());
    if (!unarchiver) {
      return std::nullopt;
    }
    auto object = unarchiver->decodeRootObject(classes[i]);
    if (!object) {
      return std::nullopt;
    }
    arguments.push_back(std::move(*object));
  }
  return arguments;
}

std::optional<std::vector<qb::plist::Data>> encodeArguments(const ObjectArray& arguments) {
  std::vector<qb::plist::Data> encoded;
  encoded.reserve(arguments.size());
  for (const Object& argument : arguments) {
    auto bytes = qb::archive::archivedDataWithRootObject(argument);
    if (!bytes) {
      return std::nullopt;
    }
    encoded.emplace_back(std::move(*bytes));
  }
  return encoded;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Interfaces

ServiceInterface::ServiceInterface(std::vector<ServiceMethod> methods)
    : methods_(std::move(methods)) {}

const ServiceMethod* ServiceInterface::find(std::string_view selector) const {
  for (const ServiceMethod& method : methods_) {
    if (method.selector == selector) {
      return &method;
    }
  }
  return nullptr;
}

ServiceExportedObject::~ServiceExportedObject() = default;
ServiceListenerDelegate::~ServiceListenerDelegate() = default;

// ---------------------------------------------------------------------------------------------
// Connections

struct ServiceConnection::Impl {
  struct Pending {
    std::optional<qb::archive::ClassList> replyClasses;
    std::function<void(ObjectArray)> onReply;
    std::function<void(const JXError&)> onError;
  };

  pc::PeerIdentity peer;
  platform::UniqueFd socket;
  ServiceInterface exportedInterface;
  ServiceInterface remoteInterface;
  bool hasRemoteInterface = false;
  std::shared_ptr<ServiceExportedObject> exportedObject;
  std::function<void()> invalidationHandler;
  std::chrono::milliseconds replyTimeout = ServiceConnection::kDefaultReplyTimeout;
  std::map<std::uint64_t, Pending> pending;
  std::uint64_t nextId = 1;
  bool resumed = false;
  bool valid = true;
  int depth = 0;
  mutable std::optional<qb::plist::Dictionary> entitlements;
  std::weak_ptr<ServiceConnection> self;
};

struct ServiceReply::State {
  std::weak_ptr<ServiceConnection> connection;
  std::uint64_t id = 0;
  bool answered = false;
};

namespace detail {

// The pieces of a connection the dispatch below needs; kept out of the public class.
class ConnectionAccess {
 public:
  static std::shared_ptr<ServiceConnection> makeConnection(platform::UniqueFd socket);
  static void handleReadable(ServiceConnection& connection);
  static void sendReply(ServiceConnection& connection, std::uint64_t id,
                        const ObjectArray* arguments, pc::ReplyFailure failure);
  static void fail(ServiceConnection& connection, std::int64_t code, std::string_view description);
};

std::shared_ptr<ServiceConnection> ConnectionAccess::makeConnection(platform::UniqueFd socket) {
  auto impl = std::make_unique<ServiceConnection::Impl>();
  impl->peer = pc::identifyPeer(socket.get());
  impl->socket = std::move(socket);
  pc::setSendTimeout(impl->socket.get(), static_cast<int>(impl->replyTimeout.count()));
  return std::make_shared<ServiceConnection>(std::move(impl));
}

}  // namespace detail

using detail::ConnectionAccess;

ServiceConnection::ServiceConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ServiceConnection::~ServiceConnection() {
  if (impl_->socket) {
    pc::EventLoop::main().unwatch(impl_->socket.get());
  }
}

std::shared_ptr<ServiceConnection> ServiceConnection::connectToService(
    std::string_view name, ServiceLookup lookup, std::optional<JXError>* error) {
  auto found =
      pc::connectToService(name, lookup == ServiceLookup::Privileged ? pc::LookupForm::Privileged
                                                                     : pc::LookupForm::Ordinary);
  if (found.error != 0) {
    qb::setError(error, connectionError(kQBServiceConnectionInvalid,
                                        "Unable to connect to service \"" + std::string(name) +
                                            "\": " + std::strerror(found.error)));
    return nullptr;
  }
  return ConnectionAccess::makeConnection(std::move(found.connection));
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
  impl_->replyTimeout = timeout.count() > 0 ? timeout : std::chrono::milliseconds(1);
  if (impl_->socket) {
    pc::setSendTimeout(impl_->socket.get(), static_cast<int>(impl_->replyTimeout.count()));
  }
}

void ServiceConnection::resume() {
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
  impl_->valid = false;
  // Keep ourselves alive to the end: the loop's watch may hold the last reference.
  std::shared_ptr<ServiceConnection> keep = weak_from_this().lock();
  if (impl_->socket) {
    pc::EventLoop::main().unwatch(impl_->socket.get());
    impl_->socket.reset();
  }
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
  if (method->replyClasses) {
    frame.id = impl_->nextId++;
  }
  auto bytes = pc::encodeFrame(frame);
  if (!bytes) {
    reportError(connectionError(kQBServiceConnectionMessageRefused, bytes.error().message));
    return;
  }
  if (frame.id != 0) {
    impl_->pending.emplace(frame.id, Impl::Pending{method->replyClasses, std::move(replyHandler),
                                                   std::move(errorHandler)});
  }
  if (int error = pc::sendFrameBytes(impl_->socket.get(), *bytes); error != 0) {
    // The peer is gone or stuck: the connection cannot go on, and every waiting call learns so.
    if (frame.id == 0) {
      reportError(connectionError(kQBServiceConnectionInterrupted, std::strerror(error)));
    }
    ConnectionAccess::fail(*this, kQBServiceConnectionInterrupted, std::strerror(error));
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
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    int ready = left.count() > 0 && impl_->socket
                    ? pc::waitReadable(impl_->socket.get(), static_cast<int>(left.count()))
                    : 0;
    if (ready == 1) {
      ConnectionAccess::handleReadable(*this);
      continue;
    }
    // Silence for the whole timeout (or a wait that failed): the call ends with an error and the
    // connection stays, so a late reply is dropped as one nobody waits for.
    impl_->pending.erase(id);
    failure = ready < 0 ? connectionError(kQBServiceConnectionInterrupted, std::strerror(-ready))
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

// ---------------------------------------------------------------------------------------------
// Dispatch

void ConnectionAccess::fail(ServiceConnection& connection, std::int64_t code,
                            std::string_view description) {
  ServiceConnection::Impl& impl = *connection.impl_;
  if (!impl.valid) {
    return;
  }
  // The callers learn why their calls ended before the connection says it is invalid.
  auto pending = std::move(impl.pending);
  impl.pending.clear();
  const JXError error = connectionError(code, description);
  for (auto& [id, call] : pending) {
    if (call.onError) {
      call.onError(error);
    }
  }
  connection.invalidate();
}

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
  if (!bytes) {
    frame.arguments.clear();
    frame.failure = pc::ReplyFailure::ReplyNotEncodable;
    bytes = pc::encodeFrame(frame);
  }
  if (!bytes || pc::sendFrameBytes(impl.socket.get(), *bytes) != 0) {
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
  if (impl.depth >= kMaxNestedCalls) {
    sendReply(connection, frame->id, nullptr, pc::ReplyFailure::Busy);
    return;
  }
  auto state = std::make_shared<ServiceReply::State>();
  state->connection = connection.weak_from_this();
  state->id = frame->id;
  state->answered = frame->id == 0;
  std::shared_ptr<ServiceExportedObject> object = impl.exportedObject;
  ++impl.depth;
  object->handleServiceCall(*method, std::move(*arguments), ServiceReply(std::move(state)));
  --impl.depth;
}

// ---------------------------------------------------------------------------------------------
// Replies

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
  return true;
}

bool ServiceReply::pending() const { return state_ && !state_->answered; }

// ---------------------------------------------------------------------------------------------
// Listeners

struct ServiceListener::Impl {
  platform::UniqueFd socket;
  std::string name;
  std::string path;
  std::shared_ptr<ServiceListenerDelegate> delegate;
  bool resumed = false;
};

ServiceListener::ServiceListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ServiceListener::~ServiceListener() { invalidate(); }

std::shared_ptr<ServiceListener> ServiceListener::serviceListener(std::optional<JXError>* error) {
  std::string name = pc::ownServiceName();
  if (name.empty()) {
    qb::setError(error, connectionError(kQBServiceConnectionInvalid,
                                        "The process has no valid service name."));
    return nullptr;
  }
  return listenerForService(name, error);
}

std::shared_ptr<ServiceListener> ServiceListener::listenerForService(
    std::string_view name, std::optional<JXError>* error) {
  auto ns = pc::currentServiceNamespace();
  if (!ns) {
    qb::setError(error, connectionError(kQBServiceConnectionInvalid,
                                        "The process's service namespace is not valid."));
    return nullptr;
  }
  auto listening = pc::listenOn(name, *ns);
  if (listening.error != 0) {
    qb::setError(error, connectionError(kQBServiceConnectionInvalid,
                                        "Unable to listen on service \"" + std::string(name) +
                                            "\": " + std::strerror(listening.error)));
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->socket = std::move(listening.listener);
  impl->name = std::string(name);
  impl->path = std::move(listening.path);
  return std::make_shared<ServiceListener>(std::move(impl));
}

void ServiceListener::setDelegate(std::shared_ptr<ServiceListenerDelegate> delegate) {
  impl_->delegate = std::move(delegate);
}

const std::string& ServiceListener::serviceName() const { return impl_->name; }

void ServiceListener::resume() {
  if (impl_->resumed || !impl_->socket) {
    return;
  }
  impl_->resumed = true;
  pc::EventLoop::main().watch(impl_->socket.get(), [this] {
    // Accept everything waiting; the listening socket does not block.
    for (;;) {
      auto accepted = pc::acceptConnection(impl_->socket.get());
      if (accepted.error != 0) {
        return;
      }
      std::shared_ptr<ServiceConnection> connection =
          ConnectionAccess::makeConnection(std::move(accepted.connection));
      std::shared_ptr<ServiceListenerDelegate> delegate = impl_->delegate;
      if (!delegate || !delegate->listenerShouldAcceptNewConnection(*this, connection)) {
        connection->invalidate();
      }
    }
  });
}

void ServiceListener::invalidate() {
  if (impl_->socket) {
    pc::EventLoop::main().unwatch(impl_->socket.get());
    impl_->socket.reset();
  }
}

// ---------------------------------------------------------------------------------------------
// The loop

void runEventLoop() { pc::EventLoop::main().run(); }

bool runEventLoopOnce(std::chrono::milliseconds timeout) {
  return pc::EventLoop::main().runOnce(timeout);
}

void stopEventLoop() { pc::EventLoop::main().stop(); }

}  // namespace qb::plugins
