/*
 * Carries out profile operations by sending one request per payload to the plug-in that the
 * catalog names as owner of the payload's type. Each operation marks its user on the thread, makes
 * a PluginHost, walks the payloads in profile order, gets a session, checks that the plug-in
 * supports the selector and reads the reply. Validation and presentation leave the profile as it
 * is and share one archive across requests; installation and removal take user data back after
 * each success, so they archive again for each request. Installation stops at the first failure,
 * while removal goes on and reports the first one at the end.
 */
#include "host/ToolsOperations.h"

#include <quorbis/foundation/JXErrorCodes.h>
#include <quorbis/plugins/ResultTransfer.h>
#include <quorbis/profile/QBProfile.h>

#include <algorithm>
#include <cctype>

#include "foundation/log/Log.h"
#include "host/PluginHost.h"

namespace qb::tools {
namespace {

using archive::Object;
using archive::ObjectDictionary;
using plist::Dictionary;
using plist::Value;

// Borrowed pointer to the guid string of the innermost operation on this thread; null when none
// runs. Being thread-local, it lets operations on different threads serve different users.
thread_local const std::string* tServingUser = nullptr;

// Marks the user an operation serves for as long as it runs on this thread.
class ServingUser {
 public:
  // Only the address is kept, so the string must outlive this object. The operations declare guid
  // before serving, and locals are destroyed in reverse order, which guarantees that.
  explicit ServingUser(const std::string& guid) : previous_(tServingUser) { tServingUser = &guid; }
  // Restoring the previous pointer instead of null lets operations nest: if one for user A starts
  // one for user B, A is the serving user again once B's ends.
  ~ServingUser() { tServingUser = previous_; }
  // A copy would restore the pointer a second time, possibly after an outer operation had ended.
  ServingUser(const ServingUser&) = delete;
  ServingUser& operator=(const ServingUser&) = delete;

 private:
  const std::string* previous_;
};

// The payload is borrowed from the profile's items, so a reference must not outlive them. The
// strings are copies and are empty where the payload lacks the key.
struct PayloadRef {
  const Dictionary* payload;
  std::string type;
  std::string uuid;
  std::string label;  // for messages: display name, else identifier, else type
};

std::vector<PayloadRef> payloadsOf(const QBProfile& profile) {
  std::vector<PayloadRef> out;
  const std::optional<plist::Array>& items = profile.configurationItems();
  if (!items) return out;
  for (const Value& item : *items) {
    const Dictionary* payload = item.asDictionary();
    // Items that are no dictionaries are dropped; the others keep their order, which sets the
    // order in which plug-ins are called.
    if (payload == nullptr) continue;
    auto text = [payload](std::string_view key) {
      const std::string* value = payload->getString(key);
      return value != nullptr ? *value : std::string();
    };
    PayloadRef ref{payload, text("PayloadType"), text("PayloadUUID"), text("PayloadDisplayName")};
    // An empty display name counts as a missing one. A payload with only a type is labelled by
    // that type, and one without a type ends with an empty label.
    if (ref.label.empty()) ref.label = text("PayloadIdentifier");
    if (ref.label.empty()) ref.label = ref.type;
    out.push_back(std::move(ref));
  }
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes must be compared first, because std::equal takes no end for b and would read past a
  // shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, which a plain char
           // above 127 can be, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The message keys of the plug-in errors the host makes itself.
std::string_view messageKey(std::int32_t code) {
  switch (code) {
    case kProfilePluginErrorDomain_PluginInstallFailed:
      return "kProfilePluginErrorDomain_PluginInstallFailed";
    case kProfilePluginErrorDomain_PluginRemoveFailedFromDomain:
      return "kProfilePluginErrorDomain_PluginRemoveFailedFromDomain";
    case kProfilePluginErrorDomain_PluginInstallFailedReason:
      return "kProfilePluginErrorDomain_PluginInstallFailedReason";
    case kProfilePluginErrorDomain_PluginRemoveFailedReason:
      return "kProfilePluginErrorDomain_PluginRemoveFailedReason";
    // A code without a case of its own gets the text for an invalid payload, so a new code passed
    // to pluginError needs its case here.
    default:
      return "kProfilePluginErrorDomain_PluginPayloadNotValidError";
  }
}

// A plug-in error of the library's table, with the payload (and the reason) as its description
// parameters, so they reach the administrator whatever the message tables hold.
JXError pluginError(std::int32_t code, const std::string& first,
                    std::optional<std::string> second = std::nullopt,
                    std::shared_ptr<const JXError> underlying = nullptr) {
  // The order is fixed: payload label first, then the reason.
  // kProfilePluginErrorDomain_PluginInstallFailed is made with the label alone,
  // kProfilePluginErrorDomain_PluginInstallFailedReason with both.
  plist::Array arguments{Value(first)};
  if (second) arguments.emplace_back(*second);
  return JXError::JXErrorWithDomain(kConfigProfilePluginDomain, code,
                                    JXErrorArray(messageKey(code), std::move(arguments)),
                                    std::move(underlying), std::nullopt);
}

// A connection's failure, told as the operation's: the plug-in could not do it, and why.
JXError unreachable(std::int32_t code, const PayloadRef& payload, const JXError& cause) {
  // The cause travels twice, as text in the message and as the underlying error, so callers can
  // still examine its own code.
  return pluginError(code, payload.label, cause.localizedDescription(),
                     std::make_shared<const JXError>(cause));
}

std::optional<Object> archiveObject(const std::shared_ptr<QBProfile>& profile) {
  // No profile and a profile that yields no archive give the same nullopt. Requests then simply
  // lack the key, which is how an installation without a replaced profile looks to the plug-in.
  if (profile == nullptr) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> bytes = profile->archivedData();
  if (!bytes) return std::nullopt;
  return Object(plist::Data(std::move(*bytes)));
}

ObjectDictionary delegateRequest(std::string_view command, const PayloadRef& payload,
                                 const std::optional<Object>& archive) {
  ObjectDictionary request{{"Command", command},
                           {"Payload", Object::fromPlist(Value(*payload.payload))}};
  // The archive key is left out when there is no archive, not sent as null.
  if (archive) request.set("QBProfileArchive", *archive);
  return request;
}

// What a plug-in did to the profile travels back as its user data; the rest of the profile
// (document, assigned user, authorization) stays the host's own.
void takeBackUserData(const ObjectDictionary& reply, const std::shared_ptr<QBProfile>& profile) {
  const Object* updated = reply.find("UpdatedQBProfileArchive");
  // A reply without an archive is normal and means that the plug-in changed nothing, so the
  // profile keeps its present user data.
  if (profile == nullptr || updated == nullptr || updated->asData() == nullptr) return;
  std::shared_ptr<QBProfile> decoded =
      QBProfile::profileFromArchivedData(updated->asData()->bytes());
  // An archive that does not decode is logged and ignored. The payload still counts as handled,
  // because the plug-in had already reported success.
  if (decoded == nullptr) {
    logMessage(LogLevel::Failure, "ZEVToolsInterface updated profile archive does not decode");
    return;
  }
  // The user data is replaced as a whole, not merged. A plug-in must therefore return what earlier
  // ones stored along with its own, which it can do because its request held the current profile.
  profile->setInternalData(decoded->internalData());
}

void mergeActions(Dictionary& actions, const ObjectDictionary& reply, const PayloadRef& payload) {
  const Object* returned = reply.find("Actions");
  // Absent or null actions are a valid answer and pass silently. Anything else that does not
  // become a dictionary is logged below without failing the operation.
  if (returned == nullptr || returned->isNull()) return;
  std::optional<Value> value = returned->toPlist();
  const Dictionary* d = value ? value->asDictionary() : nullptr;
  if (d == nullptr) {
    logMessage(LogLevel::Failure, "ZEVToolsInterface actions for payload %s are no dictionary",
               payload.label.c_str());
    return;
  }
  // Only top-level entries are carried over, one by one; nested dictionaries under the same key
  // are not combined.
  for (const auto& entry : *d) actions.set(entry.key, entry.value);
}

void fillInfo(std::optional<Dictionary>* outInfo, plist::Array handled, Dictionary actions) {
  if (outInfo == nullptr) return;
  Dictionary info;
  // Both keys are written even when nothing was handled, so a caller that gets the dictionary can
  // count on finding them.
  info.set(kDomainsHandledByPlugin, Value(std::move(handled)));
  info.set(kPluginActions, Value(std::move(actions)));
  *outInfo = std::move(info);
}

}  // namespace

std::optional<std::string> servingUserGUID() {
  // Nullopt means that no operation runs on this thread. An operation started with an empty GUID
  // still yields a value, an empty string. The result is a copy and may be kept after the
  // operation ends.
  if (tServingUser == nullptr) return std::nullopt;
  return *tServingUser;
}

bool validateProfile(const PluginCatalog& catalog, const std::shared_ptr<QBProfile>& profile,
                     std::string_view userGUID, std::uint32_t* responseFlags,
                     std::optional<JXError>* error) {
  // Cleared before the first return, so a failed validation leaves 0 here and not the flags
  // gathered up to that point.
  if (responseFlags != nullptr) *responseFlags = 0;
  // A null profile fails without an error being set, here and in the other operations, so callers
  // cannot rely on an error after each failure.
  if (profile == nullptr) return false;
  // The view is copied because ServingUser needs a std::string that stays in place for the whole
  // call.
  const std::string guid(userGUID);
  ServingUser serving(guid);
  PluginHost host(catalog, guid);
  std::optional<Object> archive;
  std::uint32_t flags = 0;
  for (const PayloadRef& payload : payloadsOf(*profile)) {
    const PluginDescriptor* owner = catalog.ownerOf(payload.type);
    if (owner == nullptr) continue;
    auto session = host.session(*owner);
    if (!session) {
      setError(error, unreachable(kProfilePluginErrorDomain_PluginInstallFailedReason, payload,
                                  session.error()));
      return false;
    }
    // A plug-in without this selector has no say: the payload passes as if it were valid.
    if (!(*session)->supports(kQBValidatePayloadSelector)) continue;
    // Built on first need, so a profile whose payloads no plug-in validates is never archived
    // here.
    if (!archive) archive = archiveObject(profile);
    auto reply = (*session)->process(delegateRequest("Delegate:ValidatePayload", payload, archive));
    if (!reply) {
      setError(error, unreachable(kProfilePluginErrorDomain_PluginInstallFailedReason, payload,
                                  reply.error()));
      return false;
    }
    std::optional<JXError> refusal;
    if (!QB_GetKOVISuccess(*reply, &refusal)) {
      logMessage(LogLevel::Failure, "ZEVToolsInterface %s refused payload %s",
                 owner->serviceName.c_str(), payload.label.c_str());
      // The plug-in's own error is preferred; the general one, naming the payload, only fills in
      // when the reply gives no reason.
      setError(error, refusal ? *refusal
                              : pluginError(kProfilePluginErrorDomain_PluginPayloadNotValidError,
                                            payload.label));
      return false;
    }
    if (const Object* returned = reply->find("ProfileValidationFlags")) {
      if (const plist::Integer* value = returned->asInteger()) {
        // Flags are joined bit by bit, so payloads answering 1 and 4 give 5, and a bit once set
        // stays set. Only the low 32 bits of an answer are kept.
        flags |= static_cast<std::uint32_t>(value->asUnsigned());
      }
    }
  }
  if (responseFlags != nullptr) *responseFlags = flags;
  return true;
}

bool installProfile(const PluginCatalog& catalog, const std::shared_ptr<QBProfile>& profile,
                    std::string_view userGUID, const std::shared_ptr<QBProfile>& existingProfile,
                    std::optional<Dictionary>* outInfo, std::optional<JXError>* error) {
  if (profile == nullptr) return false;
  const std::string guid(userGUID);
  ServingUser serving(guid);
  PluginHost host(catalog, guid);
  // Taken once before the loop, so each plug-in gets the same picture of the replaced profile,
  // whatever the installation changes meanwhile.
  const std::optional<Object> existing = archiveObject(existingProfile);
  plist::Array handled;
  Dictionary actions;
  bool ok = true;
  for (const PayloadRef& payload : payloadsOf(*profile)) {
    const PluginDescriptor* owner = catalog.ownerOf(payload.type);
    if (owner == nullptr) continue;
    auto session = host.session(*owner);
    if (!session) {
      setError(error, unreachable(kProfilePluginErrorDomain_PluginInstallFailedReason, payload,
                                  session.error()));
      // The loop is left with break, not return, so that fillInfo still reports the payloads
      // installed before the failure.
      ok = false;
      break;
    }
    if (!(*session)->supports(kQBInstallPayloadSelector)) continue;
    // Each plug-in sees the profile as the ones before it left it.
    ObjectDictionary request =
        delegateRequest("Delegate:InstallPayload", payload, archiveObject(profile));
    // The key's presence tells the plug-in that a profile is being replaced.
    if (existing) request.set("ExistingQBProfileArchive", *existing);
    auto reply = (*session)->process(std::move(request));
    if (!reply) {
      setError(error, unreachable(kProfilePluginErrorDomain_PluginInstallFailedReason, payload,
                                  reply.error()));
      ok = false;
      break;
    }
    std::optional<JXError> failure;
    if (!QB_GetKOVISuccess(*reply, &failure)) {
      logMessage(LogLevel::Failure, "ZEVToolsInterface %s failed to install payload %s",
                 owner->serviceName.c_str(), payload.label.c_str());
      setError(error,
               failure ? *failure
                       : pluginError(kProfilePluginErrorDomain_PluginInstallFailed, payload.label));
      // Earlier payloads are not undone here. If the third of three fails, the result is false and
      // outInfo lists the first two, from which the caller can tell what was already installed.
      ok = false;
      break;
    }
    // Reached only after success, so user data and actions in a failed reply are dropped.
    takeBackUserData(*reply, profile);
    mergeActions(actions, *reply, payload);
    // A payload without a UUID is listed by its type, so entries of this array are not necessarily
    // UUIDs.
    handled.emplace_back(payload.uuid.empty() ? payload.type : payload.uuid);
  }
  fillInfo(outInfo, std::move(handled), std::move(actions));
  return ok;
}

std::optional<plist::Array> copyPresentation(const PluginCatalog& catalog,
                                             const std::shared_ptr<QBProfile>& profile,
                                             std::string_view userGUID,
                                             std::optional<JXError>* error) {
  if (profile == nullptr) return std::nullopt;
  const std::string guid(userGUID);
  ServingUser serving(guid);
  PluginHost host(catalog, guid);
  std::optional<Object> archive;
  plist::Array presentation;
  for (const PayloadRef& payload : payloadsOf(*profile)) {
    // Each payload gets an entry, even one that no plug-in owns; such an entry holds just its UUID
    // and type, as far as they are present.
    Dictionary entry;
    if (!payload.uuid.empty()) entry.set("PayloadUUID", payload.uuid);
    if (!payload.type.empty()) entry.set("PayloadType", payload.type);
    const PluginDescriptor* owner = catalog.ownerOf(payload.type);
    if (owner != nullptr) {
      auto session = host.session(*owner);
      if (!session) {
        setError(error, unreachable(kProfilePluginErrorDomain_PluginInstallFailedReason, payload,
                                    session.error()));
        return std::nullopt;
      }
      // One row per question: the selector to test, the command to send, the key of the answer in
      // the reply and the key it gets in the entry. "Details" from the plug-in, for example,
      // appears as "DisplayInformation".
      struct Ask {
        std::string_view selector, command, replyKey, entryKey;
      };
      constexpr Ask kAsks[] = {
          {kQBBuildDisplayDetailsSelector, "Delegate:BuildDisplayDetails", "Details",
           "DisplayInformation"},
          {kQBBuildMissingInfoSelector, "Delegate:BuildMissingInfo", "MissingInfo",
           "MissingFields"},
          {kQBBuildAdditionalWarningsSelector, "Delegate:BuildAdditionalWarnings",
           "AdditionalWarnings", "Warnings"},
      };
      for (const Ask& ask : kAsks) {
        if (!(*session)->supports(ask.selector)) continue;
        if (!archive) archive = archiveObject(profile);
        ObjectDictionary request = delegateRequest(ask.command, payload, archive);
        // Rows are told apart by their reply key here, so renaming "AdditionalWarnings" in the
        // table alone would drop the phase from the request.
        if (ask.replyKey == "AdditionalWarnings") request.set("Phase", Object("Install"));
        auto reply = (*session)->process(std::move(request));
        if (!reply) {
          setError(error, unreachable(kProfilePluginErrorDomain_PluginInstallFailedReason, payload,
                                      reply.error()));
          return std::nullopt;
        }
        std::optional<JXError> refusal;
        if (!QB_GetKOVISuccess(*reply, &refusal)) {
          logMessage(LogLevel::Failure, "ZEVToolsInterface %s gave no %s for payload %s: %s",
                     owner->serviceName.c_str(), std::string(ask.replyKey).c_str(),
                     payload.label.c_str(),
                     refusal ? refusal->localizedDescription().c_str() : "no reason");
          // Goes on to the next question for the same payload; answers already in the entry stay.
          // Contrast the failed process call above, which gives up the whole presentation.
          continue;
        }
        const Object* given = reply->find(ask.replyKey);
        std::optional<Value> value = given != nullptr ? given->toPlist() : std::nullopt;
        // An answer that is missing or has no property-list form leaves its key out without a log
        // line.
        if (value) entry.set(ask.entryKey, std::move(*value));
      }
    }
    presentation.emplace_back(std::move(entry));
  }
  return presentation;
}

bool removePayloads(const PluginCatalog& catalog, const std::vector<std::string>& payloadUUIDs,
                    const std::shared_ptr<QBProfile>& profile, std::string_view userGUID,
                    std::optional<Dictionary>* outInfo, std::optional<JXError>* error) {
  if (profile == nullptr) return false;
  const std::string guid(userGUID);
  ServingUser serving(guid);
  PluginHost host(catalog, guid);
  plist::Array handled;
  Dictionary actions;
  // Holds the earliest failure while the loop goes on; later ones are logged at most.
  std::optional<JXError> first;
  for (const PayloadRef& payload : payloadsOf(*profile)) {
    const bool listed =
        std::any_of(payloadUUIDs.begin(), payloadUUIDs.end(), [&](const std::string& uuid) {
          // A payload without a UUID cannot be selected, not even by an empty string in the list.
          // Listed UUIDs that match nothing in the profile are passed over without an error.
          return !payload.uuid.empty() && equalsIgnoringCase(uuid, payload.uuid);
        });
    if (!listed) continue;
    const PluginDescriptor* owner = catalog.ownerOf(payload.type);
    if (owner == nullptr) continue;
    auto session = host.session(*owner);
    if (!session) {
      if (!first) {
        first = unreachable(kProfilePluginErrorDomain_PluginRemoveFailedReason, payload,
                            session.error());
      }
      continue;
    }
    if (!(*session)->supports(kQBRemovePayloadSelector)) continue;
    auto reply = (*session)->process(
        delegateRequest("Delegate:RemovePayload", payload, archiveObject(profile)));
    if (!reply) {
      if (!first) {
        first =
            unreachable(kProfilePluginErrorDomain_PluginRemoveFailedReason, payload, reply.error());
      }
      continue;
    }
    std::optional<JXError> failure;
    if (!QB_GetKOVISuccess(*reply, &failure)) {
      logMessage(LogLevel::Failure, "ZEVToolsInterface %s failed to remove payload %s",
                 owner->serviceName.c_str(), payload.label.c_str());
      if (!first) {
        first = failure ? *failure
                        : pluginError(kProfilePluginErrorDomain_PluginRemoveFailedFromDomain,
                                      payload.label);
      }
      continue;
    }
    takeBackUserData(*reply, profile);
    mergeActions(actions, *reply, payload);
    // The UUID is given in the profile's spelling, which may differ in case from the caller's. It
    // cannot be empty, since the match above requires one.
    handled.emplace_back(payload.uuid);
  }
  // Filled before the error is looked at, so the caller also learns what was removed when the call
  // fails. With three payloads listed and the second failing, outInfo names the first and third
  // and the result is false with the second's error.
  fillInfo(outInfo, std::move(handled), std::move(actions));
  if (first) {
    setError(error, *first);
    return false;
  }
  return true;
}

}  // namespace qb::tools
