// The passcode policy (routine 18039, super-user only): one request sets or removes one policy
// key for one scope, the device ("" or "_computerlevel") or a local user's GUID, on behalf of one
// payload. The library merges every installed passcode payload before it asks, so a scope holds
// one value per key: the latest request for the key decides it, and an empty value removes it.
//
// The settings live in the store folder ("PasscodePolicies.plist"), written atomically before
// anything is applied. After every request the effective policy of every scope is applied to the
// machine's password policy under the file-system root (see the README's mapping table):
//
//   device   pwquality drop-in, faillock.conf, pwhistory.conf, login.defs PASS_MAX_DAYS and the
//            maximum password age of the local accounts in the shadow file;
//   user     the account's maximum age and "must change at next login" in the shadow file, the
//            rest in the directory's attribute store ("managedPasscodePolicy").
//
// Only the drop-in is a file of our own. In the other files only the option lines and shadow
// fields above are changed; what each held before is kept with the settings and put back when no
// policy asks for it any more. The root-owned setting "/etc/quorbis/passcode-policy" holding
// "off" keeps the settings but applies nothing.
#pragma once

#include <cstdint>
#include <string_view>

#include "ServerRoutines.h"

namespace qb::agentd {

/// The settings file's name in the store folder.
inline constexpr std::string_view kPasscodePoliciesFile = "PasscodePolicies.plist";
/// The switch: a root-owned file whose content is "off" turns application off.
inline constexpr std::string_view kPasscodePolicySwitchPath = "/etc/quorbis/passcode-policy";
/// The attribute of a user's record that holds the settings Linux has no place for.
inline constexpr std::string_view kManagedPasscodePolicyAttribute = "managedPasscodePolicy";
/// The pwquality drop-in the agent owns.
inline constexpr std::string_view kPwqualityDropInPath =
    "/etc/security/pwquality.conf.d/quorbis.conf";

/// 0 when `value` is a text the agent may write for `key` (decimal digits within the key's range,
/// "0" or "1" for the booleans, "attempts,minutes" for the failed-login reset); -50 otherwise.
std::int32_t checkPasscodePolicyValue(std::string_view key, std::string_view value);

/// Records one setting and applies the effective policy: 0; -50 for a key that is not one of the
/// nine, a value that fails its check, a scope that is no GUID; -43 for a user GUID of no local
/// account; -36 when the settings could not be kept or the policy not applied (the files written
/// so far are whole, and the next request applies again).
std::int32_t setPasscodePolicy(std::string_view key, std::string_view value, std::string_view scope,
                               std::string_view payloadUUID);

/// Installs the handler of routine 18039 in `table`.
void installPasscodePolicyRoutine(RoutineTable& table);

}  // namespace qb::agentd
