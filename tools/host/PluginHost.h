// The module's side of the plug-in services: it finds the service that owns a payload type,
// starts it when it is not running, connects as the entitled host, asks what it offers, sends it
// requests, and answers the host requests the plug-in makes while it serves one.
//
// Everything runs on the caller's thread: a request waits for its reply while serving its own
// connection, so a plug-in's host requests are answered during that wait.
#pragma once

#include <sys/types.h>

#include <quorbis/foundation/Expected.h>
#include <quorbis/foundation/JXError.h>
#include <quorbis/plugins/QBProfileDomainService.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "host/PluginDescriptors.h"

namespace qb::tools {

/// Answers the host requests of the plug-ins for one operation of the module, on behalf of the
/// user the operation is for ("_computerlevel" for the device):
///   "hostGetProfiles"          the installed profiles of the device or that user, from the
///                              agent's store, filtered by "PayloadTypes" and "IgnoreIdentifiers";
///   "hostWriteSecureSettings"  the agent writes "Settings" as the secure settings of "Domain";
///   "hostPrivRequest"          the inner request's "Request" names what is asked:
///                                "ReadSecureSettings"  the secure settings of "Domain" for the
///                                                      device ("ForDevice" true) or that user, as
///                                                      "InnerResponse" (absent when none);
///                              anything else is refused (-50, naming the request and what is
///                              served).
class HostRequestServer : public plugins::ServiceExportedObject {
 public:
  explicit HostRequestServer(std::string userGUID) : userGUID_(std::move(userGUID)) {}

  /// The answer to one host request (status entries always set).
  archive::ObjectDictionary answer(const archive::ObjectDictionary& request) const;

  void handleServiceCall(const plugins::ServiceMethod& method, archive::ObjectArray arguments,
                         plugins::ServiceReply reply) override;

 private:
  std::string userGUID_;
};

/// One plug-in service, connected for one operation.
class PluginSession {
 public:
  PluginSession(const PluginDescriptor& descriptor,
                std::shared_ptr<plugins::ServiceConnection> connection,
                std::set<std::string, std::less<>> supported);
  ~PluginSession();
  PluginSession(const PluginSession&) = delete;
  PluginSession& operator=(const PluginSession&) = delete;

  const PluginDescriptor& descriptor() const { return descriptor_; }
  /// Whether the plug-in's handler implements the request operation `selector`.
  bool supports(std::string_view selector) const;
  /// Sends one "processRequest:reply:" and waits for the reply dictionary, or the connection
  /// error (the service went away, timed out, answered with something unreadable).
  Expected<archive::ObjectDictionary, JXError> process(archive::ObjectDictionary request);

 private:
  PluginDescriptor descriptor_;
  std::shared_ptr<plugins::ServiceConnection> connection_;
  std::set<std::string, std::less<>> supported_;
};

/// The services one operation talks to, connected on first use and let go at its end.
class PluginHost {
 public:
  PluginHost(const PluginCatalog& catalog, std::string userGUID);

  const PluginCatalog& catalog() const { return catalog_; }
  /// The session of the service `descriptor` names: connected (started first when it is not
  /// running, and waited for up to its start timeout) and asked for its capabilities. The error
  /// says why there is none; it is given again for the rest of the operation, so a service that
  /// cannot be reached is not started over and over.
  Expected<PluginSession*, JXError> session(const PluginDescriptor& descriptor);

 private:
  const PluginCatalog& catalog_;
  std::shared_ptr<HostRequestServer> server_;
  std::map<std::string, std::unique_ptr<PluginSession>, std::less<>> sessions_;
  std::map<std::string, JXError, std::less<>> failures_;
};

/// Starts the program of `descriptor` as the service it names, detached from the caller, with a
/// clean environment (the file-system root, the service's name and namespace, PATH). Nothing
/// waits for it here. The process id of the service.
Expected<pid_t, std::string> startPluginService(const PluginDescriptor& descriptor);

}  // namespace qb::tools
