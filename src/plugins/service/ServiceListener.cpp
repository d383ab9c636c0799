// Listening for the connections of a named service, and the loop that serves them.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "ServiceConnectionInternal.h"
#include "platform/connection/EventLoop.h"
#include "platform/connection/ServiceEndpoint.h"

namespace qb::plugins {

namespace pc = qb::platform::connection;
using detail::ConnectionAccess;
using detail::connectionError;

struct ServiceListener::Impl {
  platform::UniqueFd socket;
  platform::UniqueFd lock;  // the name's, held while the name is served
  std::string name;
  std::string path;  // the socket file to remove at the end; empty when the manager keeps it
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
  if (!listening) {
    const std::string why = listening.error() == std::errc::address_in_use
                                ? "another process serves it"
                                : listening.error().message();
    qb::setError(error, connectionError(kQBServiceConnectionInvalid,
                                        "Unable to listen on service \"" + std::string(name) +
                                            "\": " + why));
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->socket = std::move(listening->listener);
  impl->lock = std::move(listening->lock);
  impl->name = std::string(name);
  if (!listening->activated) impl->path = std::move(listening->path);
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
      if (!accepted) {
        return;
      }
      std::shared_ptr<ServiceConnection> connection =
          ConnectionAccess::makeConnection(std::move(*accepted));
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
    // The socket file is this listener's while it holds the name's lock: removed first, so the
    // next listener never loses its own to this one.
    if (!impl_->path.empty()) ::unlink(impl_->path.c_str());
    impl_->lock.reset();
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
