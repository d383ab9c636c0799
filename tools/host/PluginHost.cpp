/*
 * Connects one operation to the plug-in services it needs and answers what those services ask
 * back. PluginHost::session looks up or creates a PluginSession, launching the program through
 * startPluginService when nothing serves the name, then polling until the service answers a
 * capabilities query. Its outcome, good or bad, is kept under the service name for the host's
 * lifetime. Every connection exports the same HostRequestServer, so a plug-in's calls reach
 * handleServiceCall and then answer() while the host is waiting for its own reply. The host holds
 * the catalog by reference and owns the sessions, so the catalog must outlive the host and session
 * pointers must not.
 */
#include "host/PluginHost.h"

#include <quorbis/foundation/JXErrorCodes.h>
#include <quorbis/foundation/ProcessSpawn.h>
#include <quorbis/foundation/ValueTruth.h>
#include <quorbis/plugins/QBZEVTools.h>
#include <quorbis/plugins/ResultTransfer.h>
#include <quorbis/profile/QBProfile.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "agent/SecureSettingsCommands.h"
#include "agent/StoreCommands.h"
#include "foundation/log/Log.h"
#include "platform/base/FileSystemRoot.h"
#include "platform/directory/UserDirectory.h"

namespace qb::tools {
namespace {

using archive::Object;
using archive::ObjectArray;
using archive::ObjectDictionary;

// Code put in the refusals of host requests that lack a usable entry or name an unknown operation.
constexpr std::int64_t kBadArgument = -50;
// Pause between two connection attempts in PluginHost::session. With the default start timeout of
// 10000 ms this allows at most about 500 attempts.
constexpr std::chrono::milliseconds kStartPoll{20};

// Every request operation, asked about in one capabilities query.
constexpr std::string_view kRequestSelectors[] = {
    kQBBuildDisplayDetailsSelector,
    kQBBuildMissingInfoSelector,
    kQBBuildAdditionalWarningsSelector,
    kQBValidatePayloadSelector,
    kQBInstallPayloadSelector,
    kQBRemovePayloadSelector,
    kQBRenewPayloadSelector,
    kQBRenewedPayloadSelector,
    kQBBuildTarnwellInfoSelector,
    kQBProcessMDMCommandSelector,
    kQBProcessCustomRequestSelector,
};

// Refusals handed back to a plug-in carry this domain. Trouble reaching a service uses
// connectionError instead, and PluginHost::session tells the two apart by domain when it words a
// failure.
JXError pluginDomainError(std::int64_t code, const std::string& description) {
  return JXError::JXErrorWithDomain(kConfigProfilePluginDomain, code, description, std::nullopt);
}

JXError connectionError(std::int64_t code, const std::string& description) {
  return JXError::JXErrorWithDomain(kQBServiceConnectionErrorDomain, code, description,
                                    std::nullopt);
}

// A missing entry and one that is not a string both give null, so callers handle them alike. The
// pointer refers into `d` and is good only while that dictionary lives unchanged.
const std::string* stringAt(const ObjectDictionary& d, std::string_view key) {
  const Object* value = d.find(key);
  return value != nullptr ? value->asString() : nullptr;
}

// The strings of an array entry; none when the entry is absent.
std::optional<std::vector<std::string>> stringsAt(const ObjectDictionary& d, std::string_view key) {
  // An entry that is not an array counts as absent too. An empty array gives an empty list
  // instead, a difference the PayloadTypes filter of hostGetProfiles depends on.
  const Object* value = d.find(key);
  const ObjectArray* array = value != nullptr ? value->asArray() : nullptr;
  if (array == nullptr) return std::nullopt;
  std::vector<std::string> out;
  for (const Object& each : *array) {
    // Elements that are not strings are dropped without failing the whole list: ["a", 7, "b"]
    // gives "a" and "b".
    if (const std::string* text = each.asString()) out.push_back(*text);
  }
  return out;
}

// One matching payload is enough, and the comparison is exact, case included. Items that are not
// dictionaries or have no PayloadType are passed over; an empty `types` matches nothing.
bool hasPayloadOfType(const QBProfile& profile, const std::vector<std::string>& types) {
  const std::optional<plist::Array>& items = profile.configurationItems();
  if (!items) return false;
  for (const plist::Value& item : *items) {
    const plist::Dictionary* payload = item.asDictionary();
    const std::string* type = payload != nullptr ? payload->getString("PayloadType") : nullptr;
    if (type == nullptr) continue;
    for (const std::string& wanted : types) {
      if (*type == wanted) return true;
    }
  }
  return false;
}

// How the started service process `pid` ended ("exited with status N", "was ended by signal N",
// "exited"), or nothing while it runs. A detached service is not this process's child: its end is
// read from the kernel's record of it while it waits to be reaped, and once reaped it is simply
// gone.
std::optional<std::string> endedBeforeServing(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // No readable record means the process has been reaped, so its status is lost and only the bare
  // word remains.
  if (!std::getline(stat, line)) return std::string("exited");
  // The program name stands in parentheses and may itself hold spaces or a ')', so the search runs
  // from the end. In "812 (a) b) Z 1 ..." the last ')' is followed by a space and then the state
  // letter, at close + 2.
  const auto close = line.rfind(')');
  // A line too short to hold a state is taken as still running; the caller looks again on its next
  // round, until its deadline.
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  if (line[close + 2] != 'Z' && line[close + 2] != 'X') return std::nullopt;
  // The exit code is the last field (from field 52 on, which follows the state at field 3).
  std::istringstream fields(line.substr(close + 2));
  std::vector<std::string> rest;
  for (std::string field; fields >> field;) rest.push_back(field);
  // rest[0] is field 3, so field 52 is rest[49] and the list needs at least 50 entries. With
  // fewer, the last one would be some other field and must not be read as a status.
  if (rest.size() >= 50) {
    char* end = nullptr;
    const long code = std::strtol(rest.back().c_str(), &end, 10);
    if (end != nullptr && *end == '\0') {
      // The field holds a raw wait status, not the plain exit code, hence the wait macros: 256
      // reads as "exited with status 1", 9 as "was ended by signal 9".
      if (WIFEXITED(code)) return "exited with status " + std::to_string(WEXITSTATUS(code));
      if (WIFSIGNALED(code)) return "was ended by signal " + std::to_string(WTERMSIG(code));
    }
  }
  return std::string("exited");
}

// An empty identifier stands for the device as well, so a request without ForDevice is not served
// as a user's in that case.
bool isDevice(std::string_view guid) { return guid.empty() || guid == kQBComputerLevel; }

}  // namespace

// ----- host requests

ObjectDictionary HostRequestServer::answer(const ObjectDictionary& request) const {
  // Each branch below ends by setting the status entries, through `fail` or directly, so the
  // plug-in can tell refusal from success whatever it asked. A missing Command becomes an empty
  // name and reaches the refusal at the end.
  ObjectDictionary reply;
  const std::string* command = stringAt(request, "Command");
  const std::string name = command != nullptr ? *command : std::string();
  auto fail = [&](const JXError& error) {
    logMessage(LogLevel::Failure, "ZEVToolsInterface host request %s refused: %s", name.c_str(),
               error.localizedDescription().c_str());
    QB_SetKOVISuccess(reply, false, &error);
    return reply;
  };

  // ForDevice picks the device's profiles whatever user the operation is for. Without it, an
  // operation for the device has no user to look up: the list stays empty and the request still
  // succeeds.
  if (name == "hostGetProfiles") {
    const bool forDevice = plist::isTrueOrNonZero(request.find("ForDevice"));
    qb::agent::ProfileList profiles;
    if (forDevice) {
      profiles = MIG_ProfilesForUserAsQBProfile(kQBComputerLevel, false);
    } else if (!isDevice(userGUID_)) {
      profiles = MIG_ProfilesForUserAsQBProfile(userGUID_, false);
    }
    // Without PayloadTypes there is no filter and all profiles pass. A present but empty list
    // filters everything out, since no payload can match it.
    const auto types = stringsAt(request, "PayloadTypes");
    const auto ignored =
        stringsAt(request, "IgnoreIdentifiers").value_or(std::vector<std::string>());
    ObjectArray archives;
    for (const auto& profile : profiles) {
      if (profile == nullptr) continue;
      if (types && !hasPayloadOfType(*profile, *types)) continue;
      const std::optional<std::string>& identifier = profile->profileIdentifier();
      bool skip = false;
      // A profile without an identifier cannot be named in the ignore list, so it stays in the
      // answer.
      for (const std::string& each : ignored) skip = skip || (identifier && *identifier == each);
      if (skip) continue;
      // A profile that yields no archived bytes is left out without an error, so the answer can
      // hold fewer profiles than matched.
      if (auto bytes = profile->archivedData())
        archives.emplace_back(plist::Data(std::move(*bytes)));
    }
    QB_SetKOVISuccess(reply, true, nullptr);
    reply.set("ProfileArchives", Object(std::move(archives)));
    return reply;
  }

  if (name == "hostWriteSecureSettings") {
    const std::string* domain = stringAt(request, "Domain");
    if (domain == nullptr || domain->empty()) {
      return fail(pluginDomainError(kBadArgument, "hostWriteSecureSettings needs a Domain"));
    }
    plist::Dictionary settings;
    // Absent or null Settings leave `settings` empty and the write goes ahead with an empty
    // dictionary. Any other value must convert to a property-list dictionary, or the request is
    // refused before anything is written.
    if (const Object* given = request.find("Settings"); given != nullptr && !given->isNull()) {
      std::optional<plist::Value> value = given->toPlist();
      if (!value || !value->isDictionary()) {
        return fail(pluginDomainError(
            kBadArgument, "hostWriteSecureSettings Settings is not a property-list dictionary"));
      }
      settings = std::move(*value->asDictionary());
    }
    const bool forDevice = plist::isTrueOrNonZero(request.find("ForDevice"));
    // Settings for a user need a user. An operation for the device must say ForDevice explicitly;
    // it is not assumed.
    if (!forDevice && isDevice(userGUID_)) {
      return fail(JXError(std::string(kConfigProfilePluginDomain),
                          kProfilePluginErrorDomain_PlugOperationNotAllowedOnUser,
                          MakeErrDict(kProfilePluginErrorDomain_PlugOperationNotAllowedOnUser)));
    }
    // No user identifier means the device. A status other than 0 becomes the code of the error
    // sent back, in the profile manager's domain and not the plug-in one used for malformed
    // requests.
    const std::int32_t status = MIG_WriteSecureSettings(
        *domain, forDevice ? std::nullopt : std::optional<std::string_view>(userGUID_), settings);
    if (status != 0) {
      return fail(JXError(std::string(kProfileManagerErrorDomain), status, MakeErrDict(status)));
    }
    QB_SetKOVISuccess(reply, true, nullptr);
    return reply;
  }

  if (name == "hostPrivRequest") {
    const Object* inner = request.find("InnerRequest");
    // An InnerRequest that is missing or no dictionary leaves `what` null and ends in the refusal
    // below, with an empty name in its text.
    const ObjectDictionary* asked = inner != nullptr ? inner->asDictionary() : nullptr;
    const std::string* what = asked != nullptr ? stringAt(*asked, "Request") : nullptr;
    if (what != nullptr && *what == "ReadSecureSettings") {
      const std::string* domain = stringAt(*asked, "Domain");
      if (domain == nullptr || domain->empty()) {
        return fail(
            pluginDomainError(kBadArgument, "hostPrivRequest ReadSecureSettings needs a Domain"));
      }
      // Stays empty when there is nothing to return. The request then succeeds without
      // InnerResponse, so a plug-in must look for that entry and not rely on the status alone.
      std::optional<plist::Dictionary> settings;
      if (plist::isTrueOrNonZero(asked->find("ForDevice"))) {
        settings = QB_ReadSecureSettingsForDevice(*domain);
      } else if (isDevice(userGUID_)) {
        return fail(JXError(std::string(kConfigProfilePluginDomain),
                            kProfilePluginErrorDomain_PlugOperationNotAllowedOnUser,
                            MakeErrDict(kProfilePluginErrorDomain_PlugOperationNotAllowedOnUser)));
      } else if (auto user = platform::userDirectory().userWithGeneratedUID(
                     userGUID_, platform::DirectoryScope::Search);
                 user && *user) {
        settings = QB_ReadSecureSettingsForUser((*user)->uid, *domain);
      }
      QB_SetKOVISuccess(reply, true, nullptr);
      if (settings)
        reply.set("InnerResponse", Object::fromPlist(plist::Value(std::move(*settings))));
      return reply;
    }
    // The echoed name is cut to 128 characters, so a request cannot blow up the error text: a name
    // of 300 characters shows its first 128.
    return fail(pluginDomainError(kBadArgument,
                                  "hostPrivRequest: unknown request '" +
                                      (what != nullptr ? what->substr(0, 128) : std::string()) +
                                      "'; this host serves: ReadSecureSettings"));
  }
  return fail(
      pluginDomainError(kBadArgument, "Unrecognized host request: '" + name.substr(0, 128) + "'"));
}

void HostRequestServer::handleServiceCall(const plugins::ServiceMethod&, ObjectArray arguments,
                                          plugins::ServiceReply reply) {
  // The method is not looked at; dispatch goes by the request's Command. A call without a
  // dictionary argument is answered as an empty request, which answer() refuses, so the plug-in
  // still gets a reply.
  const ObjectDictionary* request = arguments.empty() ? nullptr : arguments.front().asDictionary();
  reply(ObjectArray{Object(answer(request != nullptr ? *request : ObjectDictionary()))});
}

// ----- sessions

PluginSession::PluginSession(const PluginDescriptor& descriptor,
                             std::shared_ptr<plugins::ServiceConnection> connection,
                             std::set<std::string, std::less<>> supported)
    : descriptor_(descriptor),
      connection_(std::move(connection)),
      supported_(std::move(supported)) {}

PluginSession::~PluginSession() {
  // Ending the session closes the connection, not the service: the program was started detached
  // and keeps running.
  if (connection_) connection_->invalidate();
}

bool PluginSession::supports(std::string_view selector) const {
  // The set's std::less<> comparator lets a string_view be looked up without building a
  // std::string.
  return supported_.find(selector) != supported_.end();
}

// Needs a non-null connection, which PluginHost::session ensures. The handlers write to locals by
// reference, which holds only because the send is synchronous and both are done with when it
// returns.
Expected<ObjectDictionary, JXError> PluginSession::process(ObjectDictionary request) {
  std::optional<ObjectDictionary> reply;
  std::optional<JXError> failure;
  connection_->sendSynchronousMessage(
      kQBProcessRequestSelector, ObjectArray{Object(std::move(request))},
      [&](ObjectArray arguments) {
        const ObjectDictionary* d = arguments.empty() ? nullptr : arguments.front().asDictionary();
        if (d != nullptr) {
          reply = *d;
        } else {
          failure = connectionError(kQBServiceConnectionReplyRefused, "the reply is no dictionary");
        }
      },
      [&](const JXError& error) { failure = error; });
  // A dictionary reply wins. Otherwise the recorded failure is returned, and "no reply" covers the
  // case where neither handler left anything.
  if (reply) return std::move(*reply);
  return Unexpected(failure.value_or(connectionError(kQBServiceConnectionNoReply, "no reply")));
}

// ----- the host

PluginHost::PluginHost(const PluginCatalog& catalog, std::string userGUID)
    : catalog_(catalog), server_(std::make_shared<HostRequestServer>(std::move(userGUID))) {}

Expected<PluginSession*, JXError> PluginHost::session(const PluginDescriptor& descriptor) {
  // Outcomes are keyed by service name, not by descriptor: two descriptors naming one service
  // share the session, or the failure, of whichever was asked for first.
  if (auto found = sessions_.find(descriptor.serviceName); found != sessions_.end()) {
    return found->second.get();
  }
  if (auto failed = failures_.find(descriptor.serviceName); failed != failures_.end()) {
    return Unexpected(failed->second);
  }
  // Whatever went wrong names the service, so the administrator knows which one and why.
  auto remember = [&](JXError error) -> Expected<PluginSession*, JXError> {
    // Only connection errors get the service's name in front; the code is kept. An error from
    // another domain passes through unchanged.
    if (error.domain() == kQBServiceConnectionErrorDomain) {
      error = connectionError(error.code(), "plug-in service " + descriptor.serviceName + ": " +
                                                error.localizedDescription());
    }
    logMessage(LogLevel::Error, "ZEVToolsInterface plug-in service %s unavailable: %s",
               descriptor.serviceName.c_str(), error.localizedDescription().c_str());
    // The error is copied into the map before it is moved into the result; the other order would
    // store an emptied one.
    failures_.emplace(descriptor.serviceName, error);
    return Unexpected(std::move(error));
  };

  // Plug-ins are the super-user's services: the privileged lookup takes nothing else for one.
  auto connect = [&](std::optional<JXError>* why) {
    return plugins::ServiceConnection::connectToService(descriptor.serviceName,
                                                        plugins::ServiceLookup::Privileged, why);
  };
  // The service's program is started when nothing serves its name. A caller that may not start
  // services (it is not the super-user) only takes one that runs, or whose socket systemd holds
  // (systemd starts it on the connection).
  bool started = false;
  // Zero until a start succeeds. It is compared later with the process that answered, and it is
  // the process whose end is watched.
  pid_t startedPid = 0;
  auto start = [&]() -> std::optional<JXError> {
    started = true;
    auto run = startPluginService(descriptor);
    if (!run) {
      return connectionError(
          kQBServiceConnectionInvalid,
          "its program " + descriptor.program + " could not be started: " + run.error());
    }
    startedPid = *run;
    return std::nullopt;
  };
  std::optional<JXError> error;
  auto connection = connect(&error);
  if (!connection) {
    if (::geteuid() != 0) {
      // The lookup's own wording ("no such service") would hide that this caller may not start it.
      return remember(connectionError(
          kQBServiceConnectionInvalid,
          "it is not running, and starting it is not permitted for this caller (user id " +
              std::to_string(::geteuid()) +
              "; only the super-user starts plug-in services, or systemd from their socket "
              "units)"));
    }
    if (auto failed = start()) return remember(std::move(*failed));
  }
  // Counted from after the start, so launching the program does not use up the service's time to
  // listen.
  auto deadline = std::chrono::steady_clock::now() + descriptor.startTimeout;
  std::optional<ObjectDictionary> capabilities;
  // Each round either questions a connection or, having none, checks that the started program is
  // still alive, then waits and connects again. The loop is left by `break` with capabilities in
  // hand and a live connection, or by returning a remembered error.
  for (;;) {
    if (connection) {
      // Everything is set before resume(), because the plug-in may send host requests as soon as
      // the connection runs, even while the capabilities query is waiting. The exported server
      // must be in place by then.
      connection->setExportedInterface(plugins::domainServiceHostInterface());
      connection->setExportedObject(server_);
      connection->setRemoteInterface(plugins::domainServiceInterface());
      connection->setReplyTimeout(descriptor.replyTimeout);
      connection->resume();

      ObjectArray asked;
      for (std::string_view selector : kRequestSelectors) asked.emplace_back(selector);
      std::optional<JXError> failure;
      connection->sendSynchronousMessage(
          kQBQueryServiceCapabilitiesSelector,
          ObjectArray{Object(ObjectDictionary{{"GetSupportedDelegateSelectors", Object(asked)}})},
          [&](ObjectArray arguments) {
            const ObjectDictionary* d =
                arguments.empty() ? nullptr : arguments.front().asDictionary();
            if (d != nullptr) capabilities = *d;
          },
          [&](const JXError& e) { failure = e; });
      if (capabilities) break;
      // Read before the connection is invalidated and dropped, since the check below needs to know
      // which process was reached.
      const pid_t reached = connection->processIdentifier();
      connection->invalidate();
      connection.reset();
      // A service that goes away as it is reached, and is not the one just started, is one that
      // was ending (a plug-in that crashed holds its name while the kernel takes it down): it is
      // started anew and reached again, like one that was not running. Any other refusal, and
      // the failure of the service started here, is the answer.
      const bool wentAway = failure && failure->domain() == kQBServiceConnectionErrorDomain &&
                            failure->code() == kQBServiceConnectionInterrupted;
      // With process 4120 started here, an interruption by 4120 is final, while one by 3990 comes
      // from an older instance still holding the name, and polling goes on.
      if (!wentAway || ::geteuid() != 0 || (started && reached == startedPid)) {
        return remember(
            failure.value_or(connectionError(kQBServiceConnectionReplyRefused, "no capabilities")));
      }
      // The program is started at most once per call. If an ending instance is met again after
      // that, the loop only keeps polling until the deadline. The deadline is renewed here because
      // time spent on the old instance should not count against the new one.
      if (!started) {
        if (auto failed = start()) return remember(std::move(*failed));
        deadline = std::chrono::steady_clock::now() + descriptor.startTimeout;
      }
    }
    // A program that ends before it listens will never serve: say so now, with its status when
    // the kernel still holds it, instead of waiting out the timeout.
    if (started && startedPid > 0 && !connection) {
      if (std::optional<std::string> ended = endedBeforeServing(startedPid)) {
        return remember(connectionError(
            kQBServiceConnectionInvalid,
            "its program " + descriptor.program + " " + *ended + " before it listened"));
      }
    }
    // By this point the program has been started: without a connection it was started before the
    // loop, and a failed query either returned or started it. The message can therefore say so.
    if (std::chrono::steady_clock::now() >= deadline) {
      return remember(connectionError(kQBServiceConnectionTimedOut,
                                      "timed out waiting for it to listen: started " +
                                          descriptor.program + ", but it did not serve " +
                                          descriptor.serviceName + " within " +
                                          std::to_string(descriptor.startTimeout.count()) + " ms"));
    }
    std::this_thread::sleep_for(kStartPoll);
    error.reset();
    connection = connect(&error);
  }
  if (started) {
    logMessage(LogLevel::Debug, "ZEVToolsInterface started plug-in service %s",
               descriptor.serviceName.c_str());
  }
  // A reply without the list still makes a session, one whose supports() is false for every
  // selector. Callers then see a plug-in that offers nothing, not a connection failure.
  std::set<std::string, std::less<>> supported;
  for (const std::string& selector : stringsAt(*capabilities, "SupportedDelegateSelectors")
                                         .value_or(std::vector<std::string>())) {
    supported.insert(selector);
  }
  auto made =
      std::make_unique<PluginSession>(descriptor, std::move(connection), std::move(supported));
  // Taken before the unique_ptr moves into the map. The session object itself does not move, so
  // the pointer holds until the PluginHost is destroyed.
  PluginSession* session = made.get();
  sessions_.emplace(descriptor.serviceName, std::move(made));
  return session;
}

// ----- starting a service

Expected<pid_t, std::string> startPluginService(const PluginDescriptor& descriptor) {
  // The service outlives this call and this process: detached, in a session of its own, with
  // nothing of the caller's but what it is given (no descriptor it could read or hold open: a
  // caller waiting for a pipe's end would wait for the service's).
  process::SpawnOptions options;
  options.program = descriptor.program;
  options.arguments = descriptor.arguments;
  // The variables tell the program which root to work under and which name to serve. That name
  // must be the one session() polls for, or the start ends in a timeout.
  options.environment = {
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
      "QUORBIS_ROOT=" + platform::fileSystemRoot(),
      "QUORBIS_SERVICE_NAME=" + descriptor.serviceName,
      "QUORBIS_SERVICE_NAMESPACE=system",
  };
  // Being detached, the service cannot be waited for as a child, which is why endedBeforeServing
  // reads the kernel's record instead.
  options.detached = true;
  auto started = process::spawnProgram(options);
  if (!started) {
    // The spawn error is an errno value; it becomes text here so that session() can append it to
    // its message.
    return Unexpected(std::string(std::strerror(started.error())));
  }
  return *started;
}

}  // namespace qb::tools
