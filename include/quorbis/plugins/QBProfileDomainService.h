/// \file The service side of a payload plug-in: the process-wide service that listens for the
/// management host, and the connection handler a plug-in subclasses.
///
/// A plug-in is written in three steps:
///
///     class MyHandler : public QBProfileDomainServiceConnectionHandler {
///      public:
///       bool qbValidatePayload(const qb::archive::ObjectDictionary* payload,
///                              const std::shared_ptr<QBProfile>& profile,
///                              std::uint32_t& responseFlags,
///                              std::optional<JXError>* error) override { ... }
///     };
///
///     int main() {
///       auto service = QBProfileDomainService::sharedInstance();
///       service->setConnectionHandlerClass(qb::plugins::RootClass::of<MyHandler>("MyHandler"));
///       service->startListening();
///       qb::plugins::runEventLoop();
///     }
///
/// The request operations a handler class overrides are the ones it implements: they are known by
/// their full selector strings ("qbValidatePayload:profile:responseFlags:error:"), which is what
/// the host asks about and what the service dispatches on. Requests arrive on the thread that runs
/// the event loop; the host requests block that thread until the host answers or the connection
/// fails.
#pragma once

#include <quorbis/foundation/ArchiveObject.h>
#include <quorbis/foundation/Export.h>
#include <quorbis/foundation/JXError.h>
#include <quorbis/plugins/ServiceConnection.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

class QBProfile;
class QBProfileDomainServiceConnectionHandler;

/// The host entitlement a connecting host must hold.
inline constexpr std::string_view kQBProfileDomainServiceHostEntitlement =
    "com.zorvane.private.kestrin.profiledomainservice.host";

// The operations of the service-side interface (exported by the service) and of the host
// interface (exported by the host), by selector.
inline constexpr std::string_view kQBQueryServiceCapabilitiesSelector =
    "queryServiceCapabilities:reply:";
inline constexpr std::string_view kQBProcessRequestSelector = "processRequest:reply:";
inline constexpr std::string_view kQBProcessHostRequestSelector = "processHostRequest:reply:";

// The request protocol, by selector.
inline constexpr std::string_view kQBBuildDisplayDetailsSelector =
    "qbBuildDisplayDetails:payload:profile:error:";
inline constexpr std::string_view kQBBuildMissingInfoSelector =
    "qbBuildMissingInfo:payload:profile:error:";
inline constexpr std::string_view kQBBuildAdditionalWarningsSelector =
    "qbBuildAdditionalWarnings:phase:payload:profile:error:";
inline constexpr std::string_view kQBValidatePayloadSelector =
    "qbValidatePayload:profile:responseFlags:error:";
inline constexpr std::string_view kQBInstallPayloadSelector =
    "qbInstallPayload:profile:existingProfile:actions:error:";
inline constexpr std::string_view kQBRemovePayloadSelector =
    "qbRemovePayload:profile:actions:error:";
inline constexpr std::string_view kQBRenewPayloadSelector = "qbRenewPayload:profile:changes:error:";
inline constexpr std::string_view kQBRenewedPayloadSelector =
    "qbRenewedPayload:profile:changes:error:";
inline constexpr std::string_view kQBBuildTarnwellInfoSelector =
    "qbBuildTarnwellInfo:payload:profile:error:";
inline constexpr std::string_view kQBProcessMDMCommandSelector =
    "qbProcessMDMCommand:request:addlInfo:response:error:";
inline constexpr std::string_view kQBProcessCustomRequestSelector =
    "qbProcessCustomRequest:response:error:";

namespace qb::plugins {

/// The eight classes admitted on every message of the plug-in service's interfaces: string, null,
/// data, array, date, number, dictionary and URL.
QB_EXPORT const qb::archive::ClassList& domainServiceMessageClasses();
/// The interface the service exports (`queryServiceCapabilities:reply:`, `processRequest:reply:`).
QB_EXPORT const ServiceInterface& domainServiceInterface();
/// The interface the host exports (`processHostRequest:reply:`).
QB_EXPORT const ServiceInterface& domainServiceHostInterface();

/// The root of the classes a plug-in hands over by reference.
class QB_EXPORT RootObject {
 public:
  virtual ~RootObject();
};

/// A reference to a class: its name, how to make an instance, and, for a handler class, the
/// request operations it implements.
class QB_EXPORT RootClass {
 public:
  /// The class `T` (a default-constructible `RootObject`), under `name`.
  template <class T>
  static RootClass of(std::string name);

  const std::string& name() const { return name_; }
  /// A new instance; null for an empty reference.
  std::shared_ptr<RootObject> newInstance() const { return make_ ? make_() : nullptr; }
  /// The full selectors of the request operations the class overrides (empty for any class that
  /// is not a handler).
  const std::vector<std::string_view>& implementedSelectors() const { return selectors_; }
  explicit operator bool() const { return static_cast<bool>(make_); }

 private:
  std::string name_;
  std::function<std::shared_ptr<RootObject>()> make_;
  std::vector<std::string_view> selectors_;
};

}  // namespace qb::plugins

/// The handler of one accepted host connection: it serves the host's requests with the request
/// operations its subclass implements, and lets the plug-in ask the host for things while it
/// serves a request.
class QB_EXPORT QBProfileDomainServiceConnectionHandler : public qb::plugins::RootObject {
 public:
  QBProfileDomainServiceConnectionHandler();
  ~QBProfileDomainServiceConnectionHandler() override;

  // The service-side interface. Each calls `reply` exactly once.

  /// The reply holds "service_pid", "service_uid", "service_inBootstrap" and
  /// "SupportedDelegateSelectors" (the entries of the request's "GetSupportedDelegateSelectors"
  /// that name an operation the handler implements, in their order).
  void queryServiceCapabilities(const qb::archive::ObjectDictionary& request,
                                const std::function<void(qb::archive::ObjectDictionary)>& reply);
  /// Runs the operation the request's "Command" names and replies with its results and status.
  void processRequest(const qb::archive::ObjectDictionary& request,
                      const std::function<void(qb::archive::ObjectDictionary)>& reply);

  // Host requests: each sends one request to the host and waits for the answer or a connection
  // error. On failure they return false and fill `error` (when given) with the host's error or
  // the connection's.

  /// The installed profiles for the device (or the user of the request); `profiles`, when given,
  /// is filled also on failure (with what arrived). Archives that do not decode are skipped.
  bool hostGetProfiles(std::vector<std::shared_ptr<QBProfile>>* QB_NULLABLE profiles,
                       bool forDevice, std::optional<JXError>* QB_NULLABLE error);
  /// As above, only profiles with payloads of `payloadTypes` (all when null).
  bool hostGetProfilesWithPayloadTypes(
      std::vector<std::shared_ptr<QBProfile>>* QB_NULLABLE profiles, bool forDevice,
      const std::vector<std::string>* QB_NULLABLE payloadTypes,
      std::optional<JXError>* QB_NULLABLE error);
  /// As above, leaving out the profile whose identifier is `ignoringProfile` (none when empty).
  bool hostGetProfilesWithPayloadTypesIgnoringProfile(
      std::vector<std::shared_ptr<QBProfile>>* QB_NULLABLE profiles, bool forDevice,
      const std::vector<std::string>* QB_NULLABLE payloadTypes, std::string_view ignoringProfile,
      std::optional<JXError>* QB_NULLABLE error);
  /// Asks the host to write `settings` (none: empty) as the secure settings of `domain`. An empty
  /// domain is refused here with a bad-argument error; nothing is sent.
  bool hostWriteSecureSettings(const qb::archive::ObjectDictionary* QB_NULLABLE settings,
                               bool forDevice, std::string_view domain,
                               std::optional<JXError>* QB_NULLABLE error);
  /// Sends a privileged request; `response`, when given, receives the host's "InnerResponse" (or
  /// none), also on failure. An absent or empty `innerRequest` returns false at once: nothing is
  /// sent and neither out reference is touched.
  bool hostPrivRequest(const qb::archive::ObjectDictionary* QB_NULLABLE innerRequest,
                       std::optional<qb::archive::Object>* QB_NULLABLE response,
                       std::optional<JXError>* QB_NULLABLE error);

  /// The connection served (held strongly; read and written atomically).
  std::shared_ptr<qb::plugins::ServiceConnection> connection() const;
  void setConnection(std::shared_ptr<qb::plugins::ServiceConnection> connection);

  /// True when the handler implements the operation of the full selector `selector`: one of its
  /// own operations, or a request operation its class overrides.
  bool respondsToSelector(std::string_view selector) const;

  // The request protocol. Override the operations the plug-in supports; the rest are never
  // called. Each returns success and may set `*error` (always given). Out values start as none;
  // one left none is left out of the reply. `profile` is null when the request carried no profile
  // archive or one that did not decode; changes made to it travel back to the host where the
  // command returns the updated profile.

  virtual bool qbBuildDisplayDetails(std::optional<qb::archive::Object>& details,
                                     const qb::archive::ObjectDictionary* QB_NULLABLE payload,
                                     const std::shared_ptr<QBProfile>& profile,
                                     std::optional<JXError>* error);
  virtual bool qbBuildMissingInfo(std::optional<qb::archive::Object>& missingInfo,
                                  const qb::archive::ObjectDictionary* QB_NULLABLE payload,
                                  const std::shared_ptr<QBProfile>& profile,
                                  std::optional<JXError>* error);
  virtual bool qbBuildAdditionalWarnings(std::optional<qb::archive::Object>& warnings,
                                         const qb::archive::Object* QB_NULLABLE phase,
                                         const qb::archive::ObjectDictionary* QB_NULLABLE payload,
                                         const std::shared_ptr<QBProfile>& profile,
                                         std::optional<JXError>* error);
  /// `responseFlags` starts at 0 and is always sent.
  virtual bool qbValidatePayload(const qb::archive::ObjectDictionary* QB_NULLABLE payload,
                                 const std::shared_ptr<QBProfile>& profile,
                                 std::uint32_t& responseFlags, std::optional<JXError>* error);
  virtual bool qbInstallPayload(const qb::archive::ObjectDictionary* QB_NULLABLE payload,
                                const std::shared_ptr<QBProfile>& profile,
                                const std::shared_ptr<QBProfile>& existingProfile,
                                std::optional<qb::archive::Object>& actions,
                                std::optional<JXError>* error);
  virtual bool qbRemovePayload(const qb::archive::ObjectDictionary* QB_NULLABLE payload,
                               const std::shared_ptr<QBProfile>& profile,
                               std::optional<qb::archive::Object>& actions,
                               std::optional<JXError>* error);
  virtual bool qbRenewPayload(const qb::archive::ObjectDictionary* QB_NULLABLE payload,
                              const std::shared_ptr<QBProfile>& profile,
                              std::optional<qb::archive::Object>& changes,
                              std::optional<JXError>* error);
  virtual bool qbRenewedPayload(const qb::archive::ObjectDictionary* QB_NULLABLE payload,
                                const std::shared_ptr<QBProfile>& profile,
                                const qb::archive::Object* QB_NULLABLE changes,
                                std::optional<JXError>* error);
  virtual bool qbBuildTarnwellInfo(std::optional<qb::archive::Object>& info,
                                   const qb::archive::ObjectDictionary* QB_NULLABLE payload,
                                   const std::shared_ptr<QBProfile>& profile,
                                   std::optional<JXError>* error);
  virtual bool qbProcessMDMCommand(const qb::archive::Object* QB_NULLABLE command,
                                   const qb::archive::Object* QB_NULLABLE request,
                                   const qb::archive::Object* QB_NULLABLE addlInfo,
                                   std::optional<qb::archive::Object>& response,
                                   std::optional<JXError>* error);
  virtual bool qbProcessCustomRequest(const qb::archive::Object* QB_NULLABLE request,
                                      std::optional<qb::archive::Object>& response,
                                      std::optional<JXError>* error);

  /// The request operations `T` overrides, by full selector. An operation is overridden when `T`
  /// (or a class between it and this one) declares it.
  template <class T>
  static std::vector<std::string_view> implementedSelectorsOf();

 private:
  friend class QBProfileDomainService;
  using Base = QBProfileDomainServiceConnectionHandler;

  mutable std::mutex mutex_;  // guards connection_
  std::shared_ptr<qb::plugins::ServiceConnection> connection_;
  std::vector<std::string_view> implemented_;  // set by the service from the handler's class
};

/// The one service object of a plug-in process.
class QB_EXPORT QBProfileDomainService : public qb::plugins::ServiceListenerDelegate {
 public:
  /// The service, made on first use. Never null.
  static std::shared_ptr<QBProfileDomainService> sharedInstance();
  /// True when the process runs in the system namespace of the service registry (computed once).
  static bool isRunningAsDaemon();

  /// Listens on the process's own named service (see `ServiceListener::serviceListener`) with the
  /// service as the listener's delegate. False, logged, when the service cannot listen.
  bool startListening();

  /// Admits a host connection: the host entitlement, then a handler of the handler class.
  bool listenerShouldAcceptNewConnection(
      qb::plugins::ServiceListener& listener,
      const std::shared_ptr<qb::plugins::ServiceConnection>& connection) override;

  /// The class whose instances handle connections (read and written atomically).
  qb::plugins::RootClass connectionHandlerClass() const;
  void setConnectionHandlerClass(qb::plugins::RootClass handlerClass);

  QBProfileDomainService();
  ~QBProfileDomainService() override;

 private:
  mutable std::mutex mutex_;
  qb::plugins::RootClass handlerClass_;
  std::shared_ptr<qb::plugins::ServiceListener> listener_;
};

// ------------------------------------------------------------------------------------------------
// Templates

template <class T>
std::vector<std::string_view> QBProfileDomainServiceConnectionHandler::implementedSelectorsOf() {
  static_assert(std::is_base_of_v<QBProfileDomainServiceConnectionHandler, T>);
  std::vector<std::string_view> found;
  // `&T::op` has the type of the class that declares `op`: the base's own type means T inherits
  // it unchanged.
#define QB_HANDLER_OPERATION(op, selector)                                \
  if constexpr (!std::is_same_v<decltype(&T::op), decltype(&Base::op)>) { \
    found.push_back(selector);                                            \
  }
  QB_HANDLER_OPERATION(qbBuildDisplayDetails, kQBBuildDisplayDetailsSelector)
  QB_HANDLER_OPERATION(qbBuildMissingInfo, kQBBuildMissingInfoSelector)
  QB_HANDLER_OPERATION(qbBuildAdditionalWarnings, kQBBuildAdditionalWarningsSelector)
  QB_HANDLER_OPERATION(qbValidatePayload, kQBValidatePayloadSelector)
  QB_HANDLER_OPERATION(qbInstallPayload, kQBInstallPayloadSelector)
  QB_HANDLER_OPERATION(qbRemovePayload, kQBRemovePayloadSelector)
  QB_HANDLER_OPERATION(qbRenewPayload, kQBRenewPayloadSelector)
  QB_HANDLER_OPERATION(qbRenewedPayload, kQBRenewedPayloadSelector)
  QB_HANDLER_OPERATION(qbBuildTarnwellInfo, kQBBuildTarnwellInfoSelector)
  QB_HANDLER_OPERATION(qbProcessMDMCommand, kQBProcessMDMCommandSelector)
  QB_HANDLER_OPERATION(qbProcessCustomRequest, kQBProcessCustomRequestSelector)
#undef QB_HANDLER_OPERATION
  return found;
}

template <class T>
qb::plugins::RootClass qb::plugins::RootClass::of(std::string name) {
  static_assert(std::is_base_of_v<RootObject, T>, "a class reference names a RootObject class");
  RootClass result;
  result.name_ = std::move(name);
  result.make_ = [] { return std::static_pointer_cast<RootObject>(std::make_shared<T>()); };
  if constexpr (std::is_base_of_v<QBProfileDomainServiceConnectionHandler, T>) {
    result.selectors_ = QBProfileDomainServiceConnectionHandler::implementedSelectorsOf<T>();
  }
  return result;
}
