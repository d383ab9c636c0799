/// \file The account passcode policy: the passcode payloads of every installed profile (and one
/// more that the setup assistant may hand over) merged key by key into one policy, the stricter
/// value winning, and each of the nine policy keys set or removed through the management agent.
///
/// The agent keeps one value per key for each scope (the device, or a user's GUID) and applies
/// the effective policy to the machine's own password policy.
#pragma once

#include <quorbis/foundation/Export.h>
#include <quorbis/foundation/PlistValue.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

/// The payload type of passcode payloads.
inline constexpr std::string_view kQBPasscodePayloadType =
    "com.zorvane.mobiledevice.passwordpolicy";
/// The payload identifier under which the setup assistant's passcode payload is merged and set.
/// Thirty-four characters: stored policies carry it as it is, so it is kept as it is.
inline constexpr std::string_view kQBSetupAssistantPasscodePayloadUUID =
    "11111111-0000-0001-0002-1111111111";

enum class QBPasscodePolicyKind { Integer, Boolean };

/// One of the nine policy keys: its name in payloads and requests, the constant its failures are
/// logged under, its kind, and the values a payload may give it (booleans are 0 or 1).
struct QBPasscodePolicyKey {
  std::string_view key;
  std::string_view constant;
  QBPasscodePolicyKind kind;
  std::int64_t minimum;
  std::int64_t maximum;
};

/// The nine policy keys in the order they are set.
inline constexpr std::array<QBPasscodePolicyKey, 9> kQBPasscodePolicyKeys = {{
    {"minLength", "kPasscodeMinLength", QBPasscodePolicyKind::Integer, 0, 128},
    {"minComplexChars", "kPasscodeMinComplexChars", QBPasscodePolicyKind::Integer, 0, 128},
    {"requireAlphanumeric", "kPasscodeRequireAlphanumeric", QBPasscodePolicyKind::Boolean, 0, 1},
    {"allowSimple", "kPasscodeAllowSimple", QBPasscodePolicyKind::Boolean, 0, 1},
    {"maxPINAgeInDays", "kPasscodeMaxPINAgeInDays", QBPasscodePolicyKind::Integer, 0, 730},
    {"pinHistory", "kPasscodePINHistory", QBPasscodePolicyKind::Integer, 0, 50},
    {"minutesUntilFailedLoginReset", "kPasscodeMinutesUntilFailedLoginReset",
     QBPasscodePolicyKind::Integer, 0, 10080},
    {"maxFailedAttempts", "kPasscodeMaxFailedAttempts", QBPasscodePolicyKind::Integer, 0, 100},
    {"changeAtNextAuth", "kPasscodeChangeAtNextAuth", QBPasscodePolicyKind::Boolean, 0, 1},
}};

/// The entry of `key` among the nine, or null.
QB_EXPORT const QBPasscodePolicyKey* QB_NULLABLE QBPasscodePolicyKeyNamed(std::string_view key);

/// Merges the setup assistant's passcode payload with the installed ones and sets the device's
/// policy from the result, under `kQBSetupAssistantPasscodePayloadUUID`. Logs what it returns.
QB_EXPORT void ProcessUserPasscodePolicies(const qb::plist::Dictionary& payload);

/// Sets each of the nine keys for `user` (absent or "_computerlevel": the device) from the merge
/// of the installed passcode payloads (and `payload` last, when `includePayload`), under
/// `payload`'s "PayloadUUID". Four keys the payload itself settles are not sent at all:
/// "requireAlphanumeric" or "changeAtNextAuth" that it holds false, "allowSimple" that it holds
/// true, and "maxFailedAttempts" when it also holds "minutesUntilFailedLoginReset" (the two travel
/// together as "attempts,minutes"). Returns the status of the last of the final three keys that
/// was set; a failure of the others is logged only.
QB_EXPORT std::int32_t MergeAllPasscodePolicies(std::optional<std::string_view> user,
                                                const qb::plist::Dictionary& payload,
                                                bool includePayload);

/// `MergeAllPasscodePolicies` for a payload that is going away: every key is set from the merge of
/// the installed passcode payloads other than those with `payload`'s "PayloadUUID", so the policy
/// no longer holds what only that payload asked for, whether or not its profile is still listed.
QB_EXPORT std::int32_t MergeAllPasscodePoliciesWithout(std::optional<std::string_view> user,
                                                       const qb::plist::Dictionary& payload);

/// Sets one policy key for `user` from the merge of the installed passcode payloads and
/// `extraPayload` (merged last, winning only by the conflict rules): "" (removal) when nothing
/// holds the key. 0 on success, -50 for a merged value that is neither number nor string (nothing
/// sent), else the agent's status.
QB_EXPORT std::int32_t MergeAndSetPasscodePolicy(
    std::optional<std::string_view> user, std::string_view policyName, std::string_view payloadUUID,
    const qb::plist::Dictionary* QB_NULLABLE extraPayload);

/// The merge of every installed passcode payload of `user`'s scope, then `extraPayload` when it
/// has entries. Nothing when there is none of either.
QB_EXPORT std::optional<qb::plist::Dictionary> GetMergedPolicyDictInDatabaseForOneDomain(
    std::optional<std::string_view> user, const qb::plist::Dictionary* QB_NULLABLE extraPayload);

/// Merges the keys of `source` that do not begin with "Payload" into `target`: a key `target`
/// lacks is taken, one it has is settled by `HandlePasswordPolicyConflictKey`.
QB_EXPORT void MergePolicyDictionary(const qb::plist::Dictionary* QB_NULLABLE source,
                                     qb::plist::Dictionary& target);

/// The value that replaces `currentValue` of `key` when `newValue` arrives, or nothing when the
/// current value stays: the higher of two minimums, the lower of two maximums (a new 0 never
/// wins), true over false for the requirements, false over true for "allowSimple".
QB_EXPORT std::optional<qb::plist::Value> HandlePasswordPolicyConflictKey(
    std::string_view key, const qb::plist::Value* QB_NULLABLE currentValue,
    const qb::plist::Value& newValue);
