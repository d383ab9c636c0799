/*
 * Works out the passcode policy that a scope's installed profiles ask for together and hands it on
 * key by key as text. The profiles' payloads are folded into one dictionary, where a conflict
 * between two values is settled for the stricter one. The value of each key is then turned into
 * text and passed to the policy setter, with empty text for a key that no longer applies. No merge
 * is kept between calls; the listing and the setter both come from one table of services, which a
 * process can replace.
 */
#include <quorbis/accounts/PasscodePolicy.h>
#include <quorbis/profile/QBProfile.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>
#include <variant>

#include "accounts/passcode/PasscodeServices.h"
#include "agent/StoreCommands.h"
#include "foundation/errors/MessageFormat.h"
#include "foundation/log/Log.h"
#include "platform/base/ProcessContext.h"

namespace qb::accounts {

// A table installed in the process context wins and is looked up on every call. The built-in one
// is created once, on first need, and lives until the process ends, so the returned reference
// stays valid.
const PasscodePolicyServices& passcodePolicyServices() {
  if (const auto* installed =
          platform::ProcessContext::process().installed<PasscodePolicyServices>())
    return *installed;
  static const PasscodePolicyServices machine{
      [](std::string_view scopeGUID, std::optional<JXError>* error) {
        return QBProfileManager::sharedProfileManager()->profilesForUser(scopeGUID, error);
      },
      [](std::string_view key, std::optional<std::string_view> value,
         std::optional<std::string_view> user, std::string_view payloadUUID) {
        return MIG_SetPasscodePolicy(key, value, user, payloadUUID);
      }};
  return machine;
}

}  // namespace qb::accounts

namespace {

using qb::LogLevel;
using qb::logMessage;
using qb::plist::Dictionary;
using qb::plist::Value;

// These names are compared with the entries of kQBPasscodePolicyKeys and with the keys of the
// payloads. A spelling that differs would not fail; the special rule for that key would just stop
// applying.
constexpr std::string_view kMinLength = "minLength";
constexpr std::string_view kMinComplexChars = "minComplexChars";
constexpr std::string_view kRequireAlphanumeric = "requireAlphanumeric";
constexpr std::string_view kAllowSimple = "allowSimple";
constexpr std::string_view kMaxPINAgeInDays = "maxPINAgeInDays";
constexpr std::string_view kPINHistory = "pinHistory";
constexpr std::string_view kMinutesUntilFailedLoginReset = "minutesUntilFailedLoginReset";
constexpr std::string_view kMaxFailedAttempts = "maxFailedAttempts";
constexpr std::string_view kChangeAtNextAuth = "changeAtNextAuth";

// Numbers and booleans are one kind here: a boolean reads as 1 or 0.
bool isNumeric(const Value* value) {
  return value != nullptr && (value->isInteger() || value->isReal() || value->isBoolean());
}

// Reals are clamped before the cast, because casting a double outside the range of the integer is
// undefined in C++. Fractions are dropped, so 2.9 gives 2, and NaN or a value that is not numeric
// gives 0.
std::int64_t signedOf(const Value& value) {
  if (const bool* flag = value.asBoolean()) return *flag ? 1 : 0;
  if (const auto* integer = value.asInteger()) return integer->asSigned();
  if (const double* real = value.asReal()) {
    if (std::isnan(*real)) return 0;
    if (*real >= 9.2e18) return INT64_MAX;
    if (*real <= -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(*real);
  }
  return 0;
}

// Keeps the low 32 bits, so a negative number turns into a large one: -1 reads as 4294967295.
std::uint32_t unsigned32Of(const Value& value) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(signedOf(value)));
}

// A real is tested before any conversion: 0.5 counts as true here, while signedOf would make it 0.
bool truthOf(const Value& value) {
  if (const double* real = value.asReal()) return *real != 0;
  return signedOf(value) != 0;
}

// The text a request carries for a merged value: decimal for numbers (a boolean as "1" or "0"),
// a string as it is, nothing for any other kind.
std::optional<std::string> storeText(const Value& value) {
  if (const std::string* text = value.asString()) return *text;
  if (const bool* flag = value.asBoolean()) return std::string(*flag ? "1" : "0");
  if (const auto* integer = value.asInteger()) {
    return integer->isUnsigned() ? std::to_string(integer->asUnsigned())
                                 : std::to_string(integer->asSigned());
  }
  if (const double* real = value.asReal()) {
    // A whole real is written like an integer, so 5.0 becomes "5". The bound keeps the cast within
    // range. Others, such as 2.5, are printed with up to 17 significant digits, enough to read the
    // same double back.
    if (std::isfinite(*real) && std::trunc(*real) == *real && std::fabs(*real) < 1e15) {
      return std::to_string(static_cast<std::int64_t>(*real));
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", *real);
    return std::string(text);
  }
  return std::nullopt;
}

std::string describe(const Dictionary& dictionary) {
  return qb::detail::describeValue(Value(dictionary));
}

// The device can be named in two ways, by no user at all or by kQBComputerLevel, and both have to
// lead to the same listing.
bool isDeviceScope(std::optional<std::string_view> user) {
  return !user || *user == kQBComputerLevel;
}

// A merge that could not be made: the listing of the installed profiles failed (its error's
// code). Nothing is set from it, since a policy merged without the installed profiles would lift
// what they ask for.
struct ListingFailed {
  std::int32_t code;
};
using Merge = std::variant<std::optional<Dictionary>, ListingFailed>;

// The merge of the installed passcode payloads of a scope, leaving out those whose UUID is
// `excludedUUID`, then `extra`.
Merge mergedPolicies(std::optional<std::string_view> user, const Dictionary* extra,
                     std::optional<std::string_view> excludedUUID) {
  const auto& services = qb::accounts::passcodePolicyServices();
  std::optional<JXError> error;
  const std::optional<QBProfileSet> profiles =
      services.profiles(isDeviceScope(user) ? kQBComputerLevel : *user, &error);
  // Only a missing listing that comes with an error stops the merge. A missing listing without one
  // counts as having no profiles.
  if (!profiles && error) {
    logMessage(LogLevel::Failure,
               "GetMergedPolicyDictInDatabaseForOneDomain the installed profiles could not be "
               "listed: %s",
               error->localizedDescription().c_str());
    // An error code of 0 is replaced by -1, since setFromMerge returns this code as its status and
    // 0 there means success.
    return ListingFailed{error->code() != 0 ? static_cast<std::int32_t>(error->code()) : -1};
  }
  std::optional<Dictionary> merged;
  if (profiles) {
    for (const auto& profile : *profiles) {
      if (profile == nullptr || !profile->configurationItems()) continue;
      for (const Value& item : *profile->configurationItems()) {
        const Dictionary* payload = item.asDictionary();
        if (payload == nullptr) continue;
        const std::string* type = payload->getString("PayloadType");
        if (type == nullptr || *type != kQBPasscodePayloadType) continue;
        const std::string* uuid = payload->getString("PayloadUUID");
        // A payload without a UUID cannot match and therefore stays in the merge.
        if (excludedUUID && uuid != nullptr && *uuid == *excludedUUID) continue;
        // The dictionary is created at the first passcode payload, so an empty optional means that
        // no such payload was found.
        if (!merged) merged.emplace();
        MergePolicyDictionary(payload, *merged);
      }
    }
  }
  if (extra != nullptr && !extra->empty()) {
    logMessage(LogLevel::Debug,
               "GetMergedPolicyDictInDatabaseForOneDomain found optional passcode payload to "
               "check and merge");
    if (!merged) merged.emplace();
    // Coming last gives the extra payload no priority: it meets the same conflict rules as the
    // others. If it is already among the installed ones, its equal values change nothing.
    MergePolicyDictionary(extra, *merged);
  }
  if (!merged || merged->empty()) {
    logMessage(LogLevel::Debug,
               "GetMergedPolicyDictInDatabaseForOneDomain - no existing policies were found");
  }
  return merged;
}

// Sends one key of a finished merge to the setter and returns the setter's status. A failed
// listing returns its code before anything is sent, so the policy in force stays as it was.
std::int32_t setFromMerge(std::optional<std::string_view> user, std::string_view policyName,
                          std::string_view payloadUUID, const Merge& merge) {
  const std::string name(policyName);
  if (const auto* failed = std::get_if<ListingFailed>(&merge)) {
    logMessage(LogLevel::Failure, "MergeAndSetPasscodePolicy %s left as it is", name.c_str());
    return failed->code;
  }
  const std::optional<Dictionary>& merged = std::get<std::optional<Dictionary>>(merge);
  std::optional<std::string> newValue;
  if (!merged) {
    logMessage(LogLevel::Debug, "MergeAndSetPasscodePolicy removing policy %s", name.c_str());
    newValue = "";
  } else if (const Value* value = merged->find(policyName); value == nullptr) {
    logMessage(LogLevel::Debug, "MergeAndSetPasscodePolicy unused policy %s", name.c_str());
    newValue = "";
  } else {
    const Value* attempts = merged->find(kMaxFailedAttempts);
    // With both numbers in the merge, this key carries the pair, attempts first: 5 attempts and 15
    // minutes give "5,15". Two 32-bit numbers with signs, the comma and the terminator need at
    // most 24 bytes, so the buffer is large enough.
    if (policyName == kMinutesUntilFailedLoginReset && isNumeric(attempts) && isNumeric(value)) {
      char combined[32];
      std::snprintf(combined, sizeof combined, "%d,%d",
                    static_cast<std::int32_t>(signedOf(*attempts)),
                    static_cast<std::int32_t>(signedOf(*value)));
      logMessage(LogLevel::Debug,
                 "MergeAndSetPasscodePolicy failed login reset combined policy = %s", combined);
      newValue = combined;
    } else {
      newValue = storeText(*value);
    }
    // Not requiring letters and digits is the same as having no such policy, so a false value,
    // written as "0" by storeText, is sent as empty text.
    if (policyName == kRequireAlphanumeric && newValue == "0") {
      logMessage(LogLevel::Failure, "MergeAndSetPasscodePolicy requireAlphanumeric to be removed");
      newValue = "";
    }
    // The opposite sense of the key above: here it is the true value, "1", that restricts nothing.
    if (policyName == kAllowSimple && newValue == "1") {
      logMessage(LogLevel::Failure, "MergeAndSetPasscodePolicy allowSimple to be removed");
      newValue = "";
    }
    // A value with no text form, such as an array or a dictionary, ends here with an error, and
    // the setter is not called.
    if (!newValue) return -50;
  }
  const std::int32_t status =
      qb::accounts::passcodePolicyServices().setPolicy(policyName, *newValue, user, payloadUUID);
  logMessage(status == 0 ? LogLevel::Debug : LogLevel::Failure,
             "MergeAndSetPasscodePolicy return status = %d", status);
  return status;
}

// The nine keys in order, each from a fresh merge, the four that the payload itself turns off
// left alone.
std::int32_t setEveryKey(std::optional<std::string_view> user, const Dictionary& payload,
                         const Dictionary* extra, std::optional<std::string_view> excludedUUID) {
  // A payload without a UUID is still processed; the setter then gets an empty one.
  const std::string* uuidText = payload.getString("PayloadUUID");
  const std::string uuid = uuidText != nullptr ? *uuidText : std::string();
  const Value* requireAlpha = payload.find(kRequireAlphanumeric);
  const Value* allowSimple = payload.find(kAllowSimple);
  const Value* changeAtNextAuth = payload.find(kChangeAtNextAuth);
  // When the payload holds both keys, the attempts travel inside the value sent for the minutes,
  // so the loop passes over the separate attempts key.
  const bool combinedAttempts =
      payload.contains(kMinutesUntilFailedLoginReset) && payload.contains(kMaxFailedAttempts);
  std::int32_t result = 0;
  for (const QBPasscodePolicyKey& entry : kQBPasscodePolicyKeys) {
    // The test is made on the payload, not on the merge. Only a numeric value that is false skips
    // the key; a missing one goes on, because other profiles may still ask for it.
    if (entry.key == kRequireAlphanumeric && isNumeric(requireAlpha) && !truthOf(*requireAlpha)) {
      logMessage(LogLevel::Debug,
                 "MergeAllPasscodePolicies requireAlpha = false, so we won't add a policy");
      continue;
    }
    if (entry.key == kAllowSimple && isNumeric(allowSimple) && truthOf(*allowSimple)) {
      logMessage(LogLevel::Debug,
                 "MergeAllPasscodePolicies allowSimple = true, so we won't add a policy");
      continue;
    }
    if (entry.key == kMaxFailedAttempts && combinedAttempts) continue;
    if (entry.key == kChangeAtNextAuth && isNumeric(changeAtNextAuth) &&
        !truthOf(*changeAtNextAuth)) {
      logMessage(LogLevel::Debug,
                 "MergeAllPasscodePolicies changeAtNextAuth = false, so we won't add a policy");
      continue;
    }
    // A failure affects this key alone: it is logged and the loop carries on with the next one.
    const std::int32_t status =
        setFromMerge(user, entry.key, uuid, mergedPolicies(user, extra, excludedUUID));
    if (status != 0) {
      const std::string constant(entry.constant);
      logMessage(LogLevel::Failure, "MergeAllPasscodePolicies %s status error = %d",
                 constant.c_str(), status);
    }
    // Only the last three keys decide the result; the others' failures are logged.
    if (entry.key == kMinutesUntilFailedLoginReset || entry.key == kMaxFailedAttempts ||
        entry.key == kChangeAtNextAuth) {
      // Each assignment replaces the one before, and a skipped key assigns nothing, so the result
      // stays 0 if all three are skipped.
      result = status;
    }
  }
  return result;
}

}  // namespace

// The pointer leads into the shared table, so the caller must not free it. An unknown key gives
// null.
const QBPasscodePolicyKey* QBPasscodePolicyKeyNamed(std::string_view key) {
  for (const QBPasscodePolicyKey& entry : kQBPasscodePolicyKeys) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

// Decides whether a new value should replace the current one. A result is given only when the new
// value is strictly stricter; an empty one tells the caller to keep what it has, which is also the
// outcome for equal values.
std::optional<Value> HandlePasswordPolicyConflictKey(std::string_view key,
                                                     const Value* currentValue,
                                                     const Value& newValue) {
  // Values that are not numeric cannot be ranked, so the current one stays. A missing current
  // value is not an error and is compared as 0.
  if (!isNumeric(&newValue) || (currentValue != nullptr && !isNumeric(currentValue))) {
    return std::nullopt;
  }
  const Value zero(0);
  const Value& current = currentValue != nullptr ? *currentValue : zero;
  // For these keys the smaller number is stricter: with 10 attempts in force, 5 replaces it and 15
  // does not. An incoming 0 never replaces anything, although it is the smallest.
  if (key == kMaxFailedAttempts || key == kMaxPINAgeInDays || key == kPINHistory) {
    const std::uint32_t incoming = unsigned32Of(newValue);
    if (incoming == 0) return std::nullopt;
    return incoming < unsigned32Of(current) ? std::optional<Value>(newValue) : std::nullopt;
  }
  // Here the larger number is stricter: a minimum length of 8 replaces 6, while 4 leaves it alone.
  if (key == kMinComplexChars || key == kMinLength || key == kMinutesUntilFailedLoginReset) {
    const std::uint32_t incoming = unsigned32Of(newValue);
    if (incoming == 0) return std::nullopt;
    return incoming > unsigned32Of(current) ? std::optional<Value>(newValue) : std::nullopt;
  }
  // Forbidding is the stricter side, so only a change from true to false is accepted.
  if (key == kAllowSimple) {
    if (truthOf(newValue)) return std::nullopt;
    return truthOf(current) ? std::optional<Value>(newValue) : std::nullopt;
  }
  // These two are stricter when true, so only a change from false to true is accepted.
  if (key == kRequireAlphanumeric || key == kChangeAtNextAuth) {
    if (!truthOf(newValue)) return std::nullopt;
    return !truthOf(current) ? std::optional<Value>(newValue) : std::nullopt;
  }
  // A key without a rule keeps its current value, so the payload merged first decides it.
  return std::nullopt;
}

// Folds the source into the target in place. A key the target lacks is copied as it is, whatever
// its kind; one it already has goes through HandlePasswordPolicyConflictKey. With a minLength of 6
// in the target, a source with 8 leaves 8, and merging the two the other way round gives 8 as
// well.
void MergePolicyDictionary(const Dictionary* source, Dictionary& target) {
  if (source == nullptr) return;
  bool conflict = false;
  for (const auto& entry : *source) {
    // Keys that begin with "Payload", such as the type and the UUID, describe the payload and not
    // the policy, so they stay out of the merge.
    if (std::string_view(entry.key).starts_with("Payload")) continue;
    Value* current = target.find(entry.key);
    if (current == nullptr) {
      target.set(entry.key, entry.value);
      continue;
    }
    conflict = true;
    if (std::optional<Value> better =
            HandlePasswordPolicyConflictKey(entry.key, current, entry.value)) {
      *current = std::move(*better);
    } else {
      logMessage(LogLevel::Debug,
                 "MergePolicyDictionary unable to resolve conflict key %s with a better "
                 "solution; using cur value",
                 entry.key.c_str());
    }
  }
  if (conflict) {
    logMessage(LogLevel::Debug, "MergePolicyDictionary conflict found outDict = \n%s",
               describe(target).c_str());
  }
}

// A failed listing and a scope without policies both come back empty. A caller that has to tell
// them apart can use MergeAndSetPasscodePolicy, which returns the listing's error code.
std::optional<Dictionary> GetMergedPolicyDictInDatabaseForOneDomain(
    std::optional<std::string_view> user, const Dictionary* extraPayload) {
  Merge merge = mergedPolicies(user, extraPayload, std::nullopt);
  if (auto* merged = std::get_if<std::optional<Dictionary>>(&merge)) return std::move(*merged);
  return std::nullopt;
}

// Handles one key with nothing left out of the merge. The skips of setEveryKey do not apply here,
// so a merged requireAlphanumeric of false is sent as empty text.
std::int32_t MergeAndSetPasscodePolicy(std::optional<std::string_view> user,
                                       std::string_view policyName, std::string_view payloadUUID,
                                       const Dictionary* extraPayload) {
  return setFromMerge(user, policyName, payloadUUID,
                      mergedPolicies(user, extraPayload, std::nullopt));
}

// With includePayload the payload takes part in the merge beside the installed ones. Without it,
// it only supplies the UUID and decides which keys are skipped.
std::int32_t MergeAllPasscodePolicies(std::optional<std::string_view> user,
                                      const Dictionary& payload, bool includePayload) {
  const std::optional<Dictionary> extra =
      includePayload ? std::optional<Dictionary>(payload) : std::nullopt;
  return setEveryKey(user, payload, extra ? &*extra : nullptr, std::nullopt);
}

// Sets what remains once this payload no longer counts. If it asks for a minLength of 8 and
// another installed profile for 6, then 6 is sent; with no other profile, empty text is sent. A
// payload without a UUID leaves nothing out.
std::int32_t MergeAllPasscodePoliciesWithout(std::optional<std::string_view> user,
                                             const Dictionary& payload) {
  const std::string* uuid = payload.getString("PayloadUUID");
  return setEveryKey(user, payload, nullptr,
                     uuid != nullptr ? std::optional<std::string_view>(*uuid) : std::nullopt);
}

void ProcessUserPasscodePolicies(const Dictionary& payload) {
  logMessage(LogLevel::Debug,
             "ProcessUserPasscodePolicies for SetupAssistant passcode policies = \n%s",
             describe(payload).c_str());
  logMessage(LogLevel::Debug, "ProcessUserPasscodePolicies running as euid = %d",
             static_cast<int>(qb::platform::ProcessContext::process().caller().effectiveUid));
  // The UUID is replaced in a copy, so the caller's payload keeps its own. Setting the fixed UUID
  // before the merge makes every key go out under it.
  Dictionary copy = payload;
  copy.set("PayloadUUID", Value(std::string(kQBSetupAssistantPasscodePayloadUUID)));
  // No user is given, so the policies are set for the device. The status goes to the log only, and
  // the caller is not told of a failure.
  const std::int32_t status = MergeAllPasscodePolicies(std::nullopt, copy, true);
  logMessage(LogLevel::Debug, "ProcessUserPasscodePolicies MergeAllPasscodePolicies returned = %d",
             status);
}
