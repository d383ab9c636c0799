/*
 * Turns the host's dictionary requests into calls on a handler's operations, and the handler's own
 * requests into messages to the host. Incoming calls enter through HandlerExport, which passes
 * them to queryServiceCapabilities or processRequest; the latter finds the command in a table and
 * runs its entry, which unpacks the arguments, calls the operation and packs status and results
 * into the reply. Outgoing requests go through sendHostRequest, which waits for the host and
 * gathers its status and chosen entries in an answer dictionary. In both directions success and
 * error travel inside the dictionary. The connection is guarded by mutex_, whereas the list of
 * implemented selectors is expected to be set before calls arrive.
 */
#include <quorbis/foundation/JXErrorCodes.h>
#include <quorbis/plugins/QBProfileDomainService.h>
#include <quorbis/plugins/ResultTransfer.h>
#include <quorbis/profile/QBProfile.h>
#include <unistd.h>

#include <algorithm>

#include "foundation/log/Log.h"
#include "plugins/service/HandlerExport.h"

using qb::archive::Object;
using qb::archive::ObjectArray;
using qb::archive::ObjectDictionary;
using Handler = QBProfileDomainServiceConnectionHandler;

namespace {

// The handler's own operations, which it always implements.
constexpr std::string_view kOwnSelectors[] = {
    kQBQueryServiceCapabilitiesSelector,
    kQBProcessRequestSelector,
    "hostGetProfiles:forDevice:error:",
    "hostGetProfiles:forDevice:withPayloadTypes:error:",
    "hostGetProfiles:forDevice:withPayloadTypes:ignoringProfile:error:",
    "hostWriteSecureSettings:forDevice:domain:error:",
    "hostPrivRequest:response:error:",
    "connection",
    "setConnection:",
};

// Names used in messages: this one goes into the error for an unknown command, the ones after it
// into the log line of a failed host request.
constexpr const char* kProcessRequestName =
    "-[QBProfileDomainServiceConnectionHandler processRequest:reply:]";
// The shorter hostGetProfiles variants end in the full one, so their failures are logged under
// this name too.
constexpr const char* kHostGetProfilesName =
    "-[QBProfileDomainServiceConnectionHandler "
    "hostGetProfiles:forDevice:withPayloadTypes:ignoringProfile:error:]";
constexpr const char* kHostWriteSecureSettingsName =
    "-[QBProfileDomainServiceConnectionHandler hostWriteSecureSettings:forDevice:domain:error:]";
constexpr const char* kHostPrivRequestName =
    "-[QBProfileDomainServiceConnectionHandler hostPrivRequest:response:error:]";

// ---- Reading a request ----------------------------------------------------------------------

const ObjectDictionary* dictionaryEntry(const ObjectDictionary& request, std::string_view key) {
  // Null stands for a missing entry as well as for one of another class, so an operation that gets
  // a null payload cannot tell the two apart.
  const Object* value = request.find(key);
  return value != nullptr ? value->asDictionary() : nullptr;
}

// A profile from an archive entry; none for a missing entry, one that is not data, or an archive
// that does not decode.
std::shared_ptr<QBProfile> profileEntry(const ObjectDictionary& request, std::string_view key) {
  const Object* value = request.find(key);
  const qb::plist::Data* data = value != nullptr ? value->asData() : nullptr;
  if (data == nullptr || data->empty()) {
    return nullptr;
  }
  return QBProfile::profileFromArchivedData(data->bytes());
}

// ---- Writing a reply ------------------------------------------------------------------------

void recordStatus(ObjectDictionary& reply, bool success, const std::optional<JXError>& error) {
  // The status calls take a plain pointer, with null for no error, hence the conversion from the
  // optional.
  QB_SetKOVISuccess(reply, success, error ? &*error : nullptr);
}

// An operation that sets no value leaves the key out of the reply, which the host can tell from an
// empty value. The value is moved out, so it must not be used after this call.
void addOut(ObjectDictionary& reply, std::string_view key, std::optional<Object>& value) {
  if (value) {
    reply.set(key, std::move(*value));
  }
}

// The archive of the profile as the operation left it, so that its changes reach the host.
void addUpdatedProfile(ObjectDictionary& reply, const std::shared_ptr<QBProfile>& profile) {
  if (!profile) {
    return;
  }
  // If the profile gives no archive, the entry is left out and the status already recorded stays
  // as it is.
  if (auto bytes = profile->archivedData()) {
    reply.set("UpdatedQBProfileArchive", Object(qb::plist::Data(std::move(*bytes))));
  }
}

// ---- The command table ----------------------------------------------------------------------

struct Command {
  // Compared with the request's "Command" entry as a whole and with case, so
  // "delegate:InstallPayload" does not match "Delegate:InstallPayload".
  std::string_view command;
  // Looked up in implemented_ before run is called; a command whose selector the handler class
  // does not list is not run.
  std::string_view selector;
  // A plain function pointer, so the lambdas in the table can capture nothing and get the handler
  // and both dictionaries as arguments.
  void (*run)(Handler& handler, const ObjectDictionary& request, ObjectDictionary& reply);
};

// Each entry reads its arguments, calls one operation and records the status from its result. Out
// values are added whether the operation succeeded or not, so a failing operation can still send
// details. A new command needs a row here and an operation with a default in the handler.
constexpr Command kCommands[] = {
    {"Delegate:BuildDisplayDetails", kQBBuildDisplayDetailsSelector,
     [](Handler& h, const ObjectDictionary& request, ObjectDictionary& reply) {
       auto profile = profileEntry(request, "QBProfileArchive");
       std::optional<Object> details;
       std::optional<JXError> error;
       bool ok =
           h.qbBuildDisplayDetails(details, dictionaryEntry(request, "Payload"), profile, &error);
       recordStatus(reply, ok, error);
       addOut(reply, "Details", details);
     }},
    {"Delegate:BuildMissingInfo", kQBBuildMissingInfoSelector,
     [](Handler& h, const ObjectDictionary& request, ObjectDictionary& reply) {
       auto profile = profileEntry(request, "QBProfileArchive");
       std::optional<Object> missing;
       std::optional<JXError> error;
       bool ok =
           h.qbBuildMissingInfo(missing, dictionaryEntry(request, "Payload"), profile, &error);
       recordStatus(reply, ok, error);
       addOut(reply, "MissingInfo", missing);
     }},
    {"Delegate:BuildAdditionalWarnings", kQBBuildAdditionalWarningsSelector,
     [](Handler& h, const ObjectDictionary& request, ObjectDictionary& reply) {
       auto profile = profileEntry(request, "QBProfileArchive");
       std::optional<Object> warnings;
       std::optional<JXError> error;
       // "Phase" is handed on as it came, null if missing, without a check of its class; the
       // operation has to look at that itself.
       bool ok = h.qbBuildAdditionalWarnings(warnings, request.find("Phase"),
                                             dictionaryEntry(request, "Payload"), profile, &error);
       recordStatus(reply, ok, error);
       addOut(reply, "AdditionalWarnings", warnings);
     }},
    {"Delegate:ValidatePayload", kQBValidatePayloadSelector,
     [](Handler& h, const ObjectDictionary& request, ObjectDictionary& reply) {
       auto profile = profileEntry(request, "QBProfileArchive");
       // Starts at 0 and is sent in every reply of this command, also after a failure, unlike the
       // optional out values of other commands.
       std::uint32_t flags = 0;
       std::optional<JXError> error;
       bool ok = h.qbValidatePayload(dictionaryEntry(request, "Payload"), profile, flags, &error);
       recordStatus(reply, ok, error);
       reply.set("ProfileValidationFlags", Object(qb::plist::Integer::fromUnsigned(flags)));
     }},
    {"Delegate:InstallPayload", kQBInstallPayloadSelector,
     [](Handler& h, const ObjectDictionary& request, ObjectDictionary& reply) {
       auto profile = profileEntry(request, "QBProfileArchive");
       // Null when the request has no usable archive under this key, so the operation must expect
       // an install without an existing profile.
       auto existing = profileEntry(request, "ExistingQBProfileArchive");
       std::optional<Object> actions;
       std::optional<JXError> error;
       bool ok = h.qbInstallPayload(dictionaryEntry(request, "Payload"), profile, existing, actions,
                                    &error);
       recordStatus(reply, ok, error);
       // Archived after the call, since the operation works on this very object and may have
       // changed it. Archiving it earlier would lose those changes.
       addUpdatedProfile(reply, profile);
       addOut(reply, "Actions", actions);
     }},
    {"Delegate:RemovePayload", kQBRemovePayloadSelector,
     [](Handler& h, const ObjectDictionary& request, ObjectDictionary& reply) {
       auto profile = profileEntry(request, "QBProfileArchive");
       std::optional<Object> actions;
       std::optional<JXError> error;
       bool ok = h.qbRemovePayload(dictionaryEntry(request, "Payload"), profile, actions, &error);
       recordStatus(reply, ok, error);
       // A removal also sends back the profile, so what the operation changed in it is not lost.
       addUpdatedProfile(reply, profile);
       addOut(reply, "Actions", actions);
     }},
    {"Delegate:TarnwellInfo", kQBBuildTarnwellInfoSelector,
     [](Handler& h, const ObjectDictionary& request, ObjectDictionary& reply) {
       auto profile = profileEntry(request, "QBProfileArchive");
       std::optional<Object> info;
       std::optional<JXError> error;
       bool ok = h.qbBuildTarnwellInfo(info, dictionaryEntry(request, "Payload"), profile, &error);
       recordStatus(reply, ok, error);
       addOut(reply, "TarnwellInfo", info);
     }},
    {"Delegate:CustomRequest", kQBProcessCustomRequestSelector,
     [](Handler& h, const ObjectDictionary& request, ObjectDictionary& reply) {
       std::optional<Object> response;
       std::optional<JXError> error;
       // This command carries neither a payload nor a profile; the request value is passed
       // unchecked and may be null.
       bool ok = h.qbProcessCustomRequest(request.find("CustomRequest"), response, &error);
       recordStatus(reply, ok, error);
       addOut(reply, "CustomResponse", response);
     }},
    {"Delegate:RenewPayload", kQBRenewPayloadSelector,
     [](Handler& h, const ObjectDictionary& request, ObjectDictionary& reply) {
       auto profile = profileEntry(request, "QBProfileArchive");
       // Goes back under "Changes", the same key from which "Delegate:RenewedPayload" reads its
       // input.
       std::optional<Object> changes;
       std::optional<JXError> error;
       bool ok = h.qbRenewPayload(dictionaryEntry(request, "Payload"), profile, changes, &error);
       recordStatus(reply, ok, error);
       addUpdatedProfile(reply, profile);
       addOut(reply, "Changes", changes);
     }},
    {"Delegate:RenewedPayload", kQBRenewedPayloadSelector,
     [](Handler& h, const ObjectDictionary& request, ObjectDictionary& reply) {
       auto profile = profileEntry(request, "QBProfileArchive");
       std::optional<JXError> error;
       // Here "Changes" is an input, passed on unchecked and null when missing. The results are
       // the status and the updated profile.
       bool ok = h.qbRenewedPayload(dictionaryEntry(request, "Payload"), profile,
                                    request.find("Changes"), &error);
       recordStatus(reply, ok, error);
       addUpdatedProfile(reply, profile);
     }},
    {"Delegate:ProcessMDMCommand", kQBProcessMDMCommandSelector,
     [](Handler& h, const ObjectDictionary& request, ObjectDictionary& reply) {
       std::optional<Object> response;
       std::optional<JXError> error;
       // The three inputs are passed on as raw values; each may be null or of any class the
       // interface lets through.
       bool ok = h.qbProcessMDMCommand(request.find("MDMCommand"), request.find("MDMRequest"),
                                       request.find("Info"), response, &error);
       recordStatus(reply, ok, error);
       addOut(reply, "MDMResponse", response);
     }},
};

// Builds the error for a command that is not in the table. A string is quoted as it is, so "Foo"
// gives "Unrecognized command: 'Foo' sent to ..."; a value of another class is shown by its
// description, and a missing one as "(null)".
JXError unrecognizedCommand(const Object* command) {
  std::string text = "(null)";
  if (command != nullptr) {
    text = command->asString() != nullptr ? *command->asString() : command->description();
  }
  qb::plist::Dictionary userInfo;
  userInfo.set("Reason", "Unrecognized command: '" + text + "' sent to " + kProcessRequestName);
  return JXError(std::string(qb::kProfileErrorDomain), qb::kQBProfileError_InternalError,
                 std::move(userInfo));
}

// One host request: the synchronous call, its error handler and the copy of the reply's entries.
// `copies` pairs an entry of the host's reply with the key it is kept under in `answer`.
void sendHostRequest(const std::shared_ptr<qb::plugins::ServiceConnection>& connection,
                     const char* operation, ObjectDictionary request, ObjectDictionary& answer,
                     std::initializer_list<std::pair<std::string_view, std::string_view>> copies) {
  // Writes to the caller's dictionary by reference, which works because the call is synchronous:
  // the handler has run before the caller reads its answer.
  auto onError = [&answer, operation](const JXError& error) {
    qb::logMessage(qb::LogLevel::Error, "Error in %s: %s", operation,
                   error.localizedDescription().c_str());
    QB_SetKOVISuccess(answer, false, &error);
  };
  // A missing connection takes the same path as a failed call, so callers find an error in the
  // answer either way and need no check of their own.
  if (!connection) {
    onError(JXError(std::string(kQBServiceConnectionErrorDomain), kQBServiceConnectionInvalid,
                    {{JXLocalizedDescriptionKey, "The handler has no connection."}}));
    return;
  }
  // The reply block holds `copies` by value, but an initializer_list only points to its elements,
  // and those live until the caller's statement ends. Making this call asynchronous would leave
  // both the list and the reference to `answer` dangling.
  connection->sendSynchronousMessage(
      kQBProcessHostRequestSelector, ObjectArray{Object(std::move(request))},
      [&answer, copies](ObjectArray arguments) {
        const ObjectDictionary* reply =
            arguments.empty() ? nullptr : arguments.front().asDictionary();
        if (reply == nullptr) {
          return;  // no status: reads as failure without an error
        }
        // The status is taken over apart from `copies`, so a request with an empty list, such as
        // hostWriteSecureSettings, still learns how it went.
        QB_TransferKOVISuccess(answer, *reply);
        // Entries the host did not send are passed over. With the pair {"InnerResponse",
        // "Response"}, a value under "InnerResponse" ends up under "Response" in the answer.
        for (const auto& [from, to] : copies) {
          if (const Object* value = reply->find(from)) {
            answer.set(to, *value);
          }
        }
      },
      onError);
}

}  // namespace

// ---- Exported object ------------------------------------------------------------------------

void qb::plugins::detail::HandlerExport::handleServiceCall(const ServiceMethod& method,
                                                           ObjectArray arguments,
                                                           ServiceReply reply) {
  // Static, so that the pointer set below stays valid; being const, it can serve several
  // connections at once.
  static const ObjectDictionary kEmpty;
  const ObjectDictionary* request = arguments.empty() ? nullptr : arguments.front().asDictionary();
  if (request == nullptr) {
    request = &kEmpty;  // a request of another class reads as one without entries
  }
  // The reply goes into a shared pointer because std::function needs a callable that can be
  // copied. Copies of `answer` then share one reply, which lives as long as the last of them.
  auto shared = std::make_shared<ServiceReply>(std::move(reply));
  auto answer = [shared](ObjectDictionary dictionary) {
    (*shared)(ObjectArray{Object(std::move(dictionary))});
  };
  if (method.selector == kQBQueryServiceCapabilitiesSelector) {
    handler_->queryServiceCapabilities(*request, answer);
  } else if (method.selector == kQBProcessRequestSelector) {
    handler_->processRequest(*request, answer);
  }
  // Anything else is not in the exported interface; the reply, let go, tells the host so.
}

// ---- Handler --------------------------------------------------------------------------------

Handler::QBProfileDomainServiceConnectionHandler() = default;
Handler::~QBProfileDomainServiceConnectionHandler() = default;

// Returns an owning copy, so a caller can go on using the connection without the lock even if
// setConnection replaces it meanwhile.
std::shared_ptr<qb::plugins::ServiceConnection> Handler::connection() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection_;
}

// Called while a connection is being accepted, before it is resumed, so that an operation can
// already send host requests during the first call.
void Handler::setConnection(std::shared_ptr<qb::plugins::ServiceConnection> connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  connection_ = std::move(connection);
}

// True for the operations of this base class and for those the concrete class lists. This is wider
// than the check in processRequest, which looks at implemented_ alone.
bool Handler::respondsToSelector(std::string_view selector) const {
  return std::find(std::begin(kOwnSelectors), std::end(kOwnSelectors), selector) !=
             std::end(kOwnSelectors) ||
         std::find(implemented_.begin(), implemented_.end(), selector) != implemented_.end();
}

// Tells the host about the process and which of the selectors it asks about the handler supports.
// It answers within the call.
void Handler::queryServiceCapabilities(const ObjectDictionary& request,
                                       const std::function<void(ObjectDictionary)>& reply) {
  ObjectDictionary capabilities;
  capabilities.set("service_pid", Object(static_cast<long long>(::getpid())));
  capabilities.set("service_uid", Object(static_cast<long long>(::getuid())));
  // The first query in the process may do the namespace lookup here; later ones reuse its result.
  capabilities.set("service_inBootstrap", Object(QBProfileDomainService::isRunningAsDaemon()));
  ObjectArray supported;
  if (const Object* asked = request.find("GetSupportedDelegateSelectors")) {
    if (const ObjectArray* selectors = asked->asArray()) {
      // The answer keeps the order and any duplicates of the question, and skips entries that are
      // not strings. Asked for ["connection", 5, "foo"], a handler that does not list "foo"
      // answers ["connection"].
      for (const Object& selector : *selectors) {
        if (const std::string* name = selector.asString();
            name != nullptr && respondsToSelector(*name)) {
          supported.push_back(selector);
        }
      }
    }
  }
  // Set even when nothing was asked or nothing matched, so the host finds an array here in each
  // case.
  capabilities.set("SupportedDelegateSelectors", Object(std::move(supported)));
  reply(std::move(capabilities));
}

// Runs one command and replies exactly once, with one of three outcomes: an error for a command
// that is unknown, missing or not a string, the operation's status and results, or an empty
// dictionary.
void Handler::processRequest(const ObjectDictionary& request,
                             const std::function<void(ObjectDictionary)>& reply) {
  ObjectDictionary answer;
  const Object* command = request.find("Command");
  const std::string* name = command != nullptr ? command->asString() : nullptr;
  const Command* entry = nullptr;
  if (name != nullptr) {
    for (const Command& candidate : kCommands) {
      if (candidate.command == *name) {
        entry = &candidate;
        break;
      }
    }
  }
  if (entry == nullptr) {
    // Gets the raw value rather than `name`, so that a command of the wrong class can still be
    // shown in the error.
    const JXError error = unrecognizedCommand(command);
    QB_SetKOVISuccess(answer, false, &error);
  } else if (std::find(implemented_.begin(), implemented_.end(), entry->selector) !=
             implemented_.end()) {
    // Reached only for selectors the concrete class lists, which keeps the base defaults, with
    // their bare false, from being reported to the host as failures.
    entry->run(*this, request, answer);
  }
  // An operation the handler does not implement leaves the reply empty, without a status.
  reply(std::move(answer));
}

// ---- Host requests --------------------------------------------------------------------------

bool Handler::hostGetProfiles(std::vector<std::shared_ptr<QBProfile>>* profiles, bool forDevice,
                              std::optional<JXError>* error) {
  // Null types and an empty identifier mean no filter: neither entry is put into the request.
  return hostGetProfilesWithPayloadTypesIgnoringProfile(profiles, forDevice, nullptr, {}, error);
}

bool Handler::hostGetProfilesWithPayloadTypes(std::vector<std::shared_ptr<QBProfile>>* profiles,
                                              bool forDevice,
                                              const std::vector<std::string>* payloadTypes,
                                              std::optional<JXError>* error) {
  // Just the identifier to ignore is left empty; the types are passed on, and null still means no
  // filter by type.
  return hostGetProfilesWithPayloadTypesIgnoringProfile(profiles, forDevice, payloadTypes, {},
                                                        error);
}

// Asks the host for profiles and decodes the archives it returns. Both shorter variants end here,
// so a change to the request or the decoding applies to them as well.
bool Handler::hostGetProfilesWithPayloadTypesIgnoringProfile(
    std::vector<std::shared_ptr<QBProfile>>* profiles, bool forDevice,
    const std::vector<std::string>* payloadTypes, std::string_view ignoringProfile,
    std::optional<JXError>* error) {
  ObjectDictionary request;
  request.set("Command", "hostGetProfiles");
  request.set("ForDevice", forDevice);
  // Null and an empty list are different requests: null leaves "PayloadTypes" out, while an empty
  // list sends an empty array.
  if (payloadTypes != nullptr) {
    ObjectArray types;
    for (const std::string& type : *payloadTypes) {
      types.emplace_back(type);
    }
    request.set("PayloadTypes", Object(std::move(types)));
  }
  if (!ignoringProfile.empty()) {
    // The host gets an array even though one identifier at most can be given here.
    request.set("IgnoreIdentifiers", Object(ObjectArray{Object(ignoringProfile)}));
  }
  ObjectDictionary answer;
  sendHostRequest(connection(), kHostGetProfilesName, std::move(request), answer,
                  {{"ProfileArchives", "ProfileArchives"}});
  if (profiles != nullptr) {
    // Cleared before the answer is looked at, so after a failed request the caller has an empty
    // list and not the profiles of an earlier call.
    profiles->clear();
    const Object* archives = answer.find("ProfileArchives");
    if (const ObjectArray* list = archives != nullptr ? archives->asArray() : nullptr) {
      for (const Object& archive : *list) {
        const qb::plist::Data* data = archive.asData();
        // Entries that are not data, are empty or do not decode are skipped without affecting the
        // result. If the host sends three archives and one does not decode, the caller gets two
        // profiles and still the host's status.
        if (data == nullptr || data->empty()) {
          continue;
        }
        if (auto profile = QBProfile::profileFromArchivedData(data->bytes())) {
          profiles->push_back(std::move(profile));
        }
      }
    }
  }
  // The result rests on the host's status alone; an answer without a status, as after a reply that
  // is no dictionary, reads as failure.
  return QB_GetKOVISuccess(answer, error);
}

bool Handler::hostWriteSecureSettings(const ObjectDictionary* settings, bool forDevice,
                                      std::string_view domain, std::optional<JXError>* error) {
  if (domain.empty()) {
    // The domain names the settings file the host writes: without one there is nothing to ask.
    qb::setError(error,
                 JXError(std::string(qb::kConfigProfilePluginDomain), -50, MakeErrDict(-50)));
    return false;
  }
  ObjectDictionary request;
  request.set("Command", "hostWriteSecureSettings");
  request.set("ForDevice", forDevice);
  request.set("Domain", domain);
  // Null settings are sent as an empty dictionary, so the request has a "Settings" entry either
  // way and the host cannot tell null from empty.
  request.set("Settings", settings != nullptr ? Object(*settings) : Object(ObjectDictionary()));
  ObjectDictionary answer;
  // Nothing but the status is wanted back, hence the empty list of copies.
  sendHostRequest(connection(), kHostWriteSecureSettingsName, std::move(request), answer, {});
  return QB_GetKOVISuccess(answer, error);
}

bool Handler::hostPrivRequest(const ObjectDictionary* innerRequest, std::optional<Object>* response,
                              std::optional<JXError>* error) {
  // Nothing is sent for a null or empty inner request.
  if (innerRequest == nullptr || innerRequest->empty()) {
    return false;
  }
  ObjectDictionary request;
  request.set("Command", "hostPrivRequest");
  request.set("InnerRequest", *innerRequest);
  ObjectDictionary answer;
  sendHostRequest(connection(), kHostPrivRequestName, std::move(request), answer,
                  {{"InnerResponse", "Response"}});
  // Overwritten on each answered or failed request: without an inner response it becomes empty, so
  // no value from an earlier call is left in it.
  if (response != nullptr) {
    const Object* inner = answer.find("Response");
    *response = inner != nullptr ? std::optional<Object>(*inner) : std::nullopt;
  }
  return QB_GetKOVISuccess(answer, error);
}

// ---- Request protocol defaults: never called, since the class does not implement them -------

bool Handler::qbBuildDisplayDetails(std::optional<Object>&, const ObjectDictionary*,
                                    const std::shared_ptr<QBProfile>&, std::optional<JXError>*) {
  // To provide an operation, a handler class needs both its own version and the selector in its
  // implementedSelectors list; with the override alone, processRequest never gets to it.
  return false;
}
bool Handler::qbBuildMissingInfo(std::optional<Object>&, const ObjectDictionary*,
                                 const std::shared_ptr<QBProfile>&, std::optional<JXError>*) {
  return false;
}
bool Handler::qbBuildAdditionalWarnings(std::optional<Object>&, const Object*,
                                        const ObjectDictionary*, const std::shared_ptr<QBProfile>&,
                                        std::optional<JXError>*) {
  return false;
}
bool Handler::qbValidatePayload(const ObjectDictionary*, const std::shared_ptr<QBProfile>&,
                                std::uint32_t&, std::optional<JXError>*) {
  // Leaves the flags at the caller's value, which is 0 when the command table makes the call.
  return false;
}
bool Handler::qbInstallPayload(const ObjectDictionary*, const std::shared_ptr<QBProfile>&,
                               const std::shared_ptr<QBProfile>&, std::optional<Object>&,
                               std::optional<JXError>*) {
  return false;
}
bool Handler::qbRemovePayload(const ObjectDictionary*, const std::shared_ptr<QBProfile>&,
                              std::optional<Object>&, std::optional<JXError>*) {
  return false;
}
bool Handler::qbRenewPayload(const ObjectDictionary*, const std::shared_ptr<QBProfile>&,
                             std::optional<Object>&, std::optional<JXError>*) {
  return false;
}
bool Handler::qbRenewedPayload(const ObjectDictionary*, const std::shared_ptr<QBProfile>&,
                               const Object*, std::optional<JXError>*) {
  return false;
}
bool Handler::qbBuildTarnwellInfo(std::optional<Object>&, const ObjectDictionary*,
                                  const std::shared_ptr<QBProfile>&, std::optional<JXError>*) {
  return false;
}
bool Handler::qbProcessMDMCommand(const Object*, const Object*, const Object*,
                                  std::optional<Object>&, std::optional<JXError>*) {
  return false;
}
bool Handler::qbProcessCustomRequest(const Object*, std::optional<Object>&,
                                     std::optional<JXError>*) {
  // Like the other defaults, touches neither the out value nor the error.
  return false;
}
