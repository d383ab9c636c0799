/// \file Service connections: named services in the service registry, connections that export an
/// object to their peer and call the peer's object, operations described by their selectors, and
/// the event loop that serves them.
///
/// Both ends of a connection name the operations they export and those they call in an interface:
/// each operation has its full selector ("processRequest:reply:"), the classes admitted for each of
/// its arguments, and, when it answers, the classes admitted for its reply. Arguments and replies
/// travel as keyed archives and are decoded with exactly those classes; a message with anything
/// else is refused by the connection, never handed to an object. A reply is called at most once;
/// one that is let go without being called tells the caller so, and a caller that waits for a
/// reply gets a connection error when none comes in time, when the peer goes away, or when the
/// connection is invalidated.
///
/// Threads: the library starts none. A connection is served by the thread that runs the event
/// loop (`runEventLoop`), and calls of the peer arrive there. A synchronous call made on that
/// thread serves its own connection while it waits, so the peer may call back before it answers.
#pragma once

#include <sys/types.h>

#include <quorbis/foundation/ArchiveObject.h>
#include <quorbis/foundation/Export.h>
#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/PlistValue.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// The domain of connection errors.
inline constexpr std::string_view kQBServiceConnectionErrorDomain =
    "QBServiceConnectionErrorDomain";

enum QBServiceConnectionErrorCode : std::int64_t {
  /// The peer went away (or the connection broke) before the reply came.
  kQBServiceConnectionInterrupted = 1,
  /// The connection was invalidated, refused, or never resumed.
  kQBServiceConnectionInvalid = 2,
  /// No reply came within the connection's reply timeout.
  kQBServiceConnectionTimedOut = 3,
  /// The message was not sent or not taken: an operation outside the interface, arguments that
  /// cannot be archived, or arguments the peer refused.
  kQBServiceConnectionMessageRefused = 4,
  /// The peer's object let go of the reply without calling it.
  kQBServiceConnectionNoReply = 5,
  /// The reply held a class the interface does not admit, or did not decode.
  kQBServiceConnectionReplyRefused = 6,
};

namespace qb::plugins {

/// One operation of an interface.
struct QB_EXPORT ServiceMethod {
  /// The full selector, which is how the operation is known on the wire.
  std::string selector;
  /// The classes admitted for each argument, in order (the reply is not an argument here).
  std::vector<qb::archive::ClassList> argumentClasses;
  /// The classes admitted for the one argument of the reply; none when the operation does not
  /// answer.
  std::optional<qb::archive::ClassList> replyClasses;
};

/// The operations one end exports, or calls, on a connection.
class QB_EXPORT ServiceInterface {
 public:
  ServiceInterface() = default;
  explicit ServiceInterface(std::vector<ServiceMethod> methods);
  /// The operation of `selector`, or null when the interface lacks it.
  const ServiceMethod* find(std::string_view selector) const;
  const std::vector<ServiceMethod>& methods() const { return methods_; }

 private:
  std::vector<ServiceMethod> methods_;
};

class ServiceConnection;
namespace detail {
class ConnectionAccess;
}

/// The reply of one received call. Calling it sends the answer; it answers at most once (later
/// calls do nothing). Let go without being called, it tells the caller that no reply will come.
class QB_EXPORT ServiceReply {
 public:
  ServiceReply();
  ~ServiceReply();
  ServiceReply(ServiceReply&&) noexcept;
  ServiceReply& operator=(ServiceReply&&) noexcept;
  ServiceReply(const ServiceReply&) = delete;
  ServiceReply& operator=(const ServiceReply&) = delete;

  /// Sends the reply's arguments. False when there was nothing to answer (no reply wanted,
  /// already answered, or the connection is gone).
  bool operator()(qb::archive::ObjectArray arguments);
  /// True until the reply is sent (or for a call that wants none, false from the start).
  bool pending() const;

  struct State;
  explicit ServiceReply(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

/// What a connection exports: the object that receives its peer's calls.
class QB_EXPORT ServiceExportedObject {
 public:
  virtual ~ServiceExportedObject();
  /// One call of the peer, with arguments that passed the interface's class checks. `reply` is
  /// the operation's reply (a no-op one for an operation that does not answer).
  virtual void handleServiceCall(const ServiceMethod& method, qb::archive::ObjectArray arguments,
                                 ServiceReply reply) = 0;
};

/// How a service is looked up by name.
enum class ServiceLookup {
  /// The caller's own per-user namespace, then the system namespace.
  Ordinary,
  /// The system namespace only, and only a service that runs as the super-user.
  Privileged,
};

class QB_EXPORT ServiceConnection : public std::enable_shared_from_this<ServiceConnection> {
 public:
  /// Time a synchronous call waits for its reply, and a send for a peer that does not read.
  static constexpr std::chrono::milliseconds kDefaultReplyTimeout{120000};

  /// A connection to the service `name`, not yet resumed. Null when there is no such service, it
  /// does not pass the lookup's checks, or the name is not valid; `error` (when given) then
  /// receives a kQBServiceConnectionInvalid error naming the reason.
  static std::shared_ptr<ServiceConnection> connectToService(
      std::string_view name, ServiceLookup lookup, std::optional<JXError>* QB_NULLABLE error);

  ~ServiceConnection();
  ServiceConnection(const ServiceConnection&) = delete;
  ServiceConnection& operator=(const ServiceConnection&) = delete;

  void setExportedInterface(ServiceInterface interface);
  void setExportedObject(std::shared_ptr<ServiceExportedObject> object);
  const std::shared_ptr<ServiceExportedObject>& exportedObject() const;
  void setRemoteInterface(ServiceInterface interface);
  /// Called once, on the loop's thread, when the connection ends (peer gone, invalidated).
  void setInvalidationHandler(std::function<void()> handler);
  void setReplyTimeout(std::chrono::milliseconds timeout);

  /// Starts serving the connection on the event loop. Calls arrive only after this.
  void resume();
  /// Ends the connection: waiting calls get kQBServiceConnectionInvalid, the exported object is
  /// let go, the invalidation handler runs. Idempotent.
  void invalidate();
  bool isValid() const;

  /// Calls the peer's `selector` (an operation of the remote interface) and waits for its answer,
  /// serving this connection meanwhile. Exactly one of the handlers is called before it returns:
  /// `replyHandler` with the reply's arguments, or `errorHandler` with the connection error.
  void sendSynchronousMessage(std::string_view selector, qb::archive::ObjectArray arguments,
                              const std::function<void(qb::archive::ObjectArray)>& replyHandler,
                              const std::function<void(const JXError&)>& errorHandler);

  /// Calls the peer's `selector` without waiting. Exactly one of the handlers is called later, on
  /// the loop's thread (or during a synchronous wait on this connection); either may be empty.
  void sendMessage(std::string_view selector, qb::archive::ObjectArray arguments,
                   std::function<void(qb::archive::ObjectArray)> replyHandler,
                   std::function<void(const JXError&)> errorHandler);

  /// The peer's process id, effective user and group at connect time (0 and -1 when the kernel
  /// could not tell).
  pid_t processIdentifier() const;
  uid_t effectiveUserIdentifier() const;
  gid_t effectiveGroupIdentifier() const;
  /// The value of `entitlement` for the peer's executable in the entitlement registry, or none.
  /// A peer that could not be pinned at connect time, or that has exited, holds none.
  std::optional<qb::plist::Value> valueForEntitlement(std::string_view entitlement) const;

  struct Impl;
  explicit ServiceConnection(std::unique_ptr<Impl> impl);

 private:
  friend class detail::ConnectionAccess;
  std::unique_ptr<Impl> impl_;
};

class ServiceListener;

/// Decides about the new connections of a listener.
class QB_EXPORT ServiceListenerDelegate {
 public:
  virtual ~ServiceListenerDelegate();
  /// True to keep `connection` (the delegate configures and resumes it); false refuses it, and
  /// the connection is invalidated.
  virtual bool listenerShouldAcceptNewConnection(
      ServiceListener& listener, const std::shared_ptr<ServiceConnection>& connection) = 0;
};

class QB_EXPORT ServiceListener {
 public:
  /// The listener of the process's own named service: the name in QUORBIS_SERVICE_NAME, else the
  /// executable's file name, in the process's namespace (QUORBIS_SERVICE_NAMESPACE, else the system
  /// namespace for the super-user and the user's own otherwise). Null (with `error`) when it
  /// cannot listen.
  static std::shared_ptr<ServiceListener> serviceListener(
      std::optional<JXError>* QB_NULLABLE error);
  /// A listener of `name` in the process's namespace.
  static std::shared_ptr<ServiceListener> listenerForService(
      std::string_view name, std::optional<JXError>* QB_NULLABLE error);

  ~ServiceListener();
  ServiceListener(const ServiceListener&) = delete;
  ServiceListener& operator=(const ServiceListener&) = delete;

  /// The delegate is held strongly, for the life of the listener.
  void setDelegate(std::shared_ptr<ServiceListenerDelegate> delegate);
  void resume();
  void invalidate();
  const std::string& serviceName() const;

  struct Impl;
  explicit ServiceListener(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

/// Serves listeners and connections until `stopEventLoop`.
QB_EXPORT void runEventLoop();
/// Serves one round, waiting up to `timeout`; false when nothing is being served.
QB_EXPORT bool runEventLoopOnce(std::chrono::milliseconds timeout);
/// Makes `runEventLoop` return; safe from any thread and from signal handlers.
QB_EXPORT void stopEventLoop();

}  // namespace qb::plugins
