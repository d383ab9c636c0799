// Access objects of keychain items, and the check made when a program asks to use a private key.
//
// A trusted application is an executable path, an application group (a named list of executable
// paths, from settings) or a requirement on the program's entitlements. When a program asks this
// layer to use a key, its executable (/proc/self/exe, resolved) is compared with the applications
// of the item's decrypt entry: a program on the list uses the key; any other is asked about
// through the alert service, and refused when the answer is not "allow" (with no way to ask, the
// answer is "cancelled"). An entry marked "any application" lets every program through.
#pragma once

#include <quorbis/credentials/TrustedApplication.h>
#include <quorbis/foundation/PlistValue.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keychain/KeychainTypes.h"

namespace qb::platform::keychain {

using TrustedApplication = QBTrustedApplication;

/// Makes a trusted application from a program path; no path means the calling program. Fails for
/// a path that names no executable file.
Result<TrustedApplication> trustedApplicationFromPath(const std::optional<std::string>& path);
/// From the name of an application group; fails for an empty name.
Result<TrustedApplication> trustedApplicationFromGroup(std::string_view group);
/// From a requirement text, compiled first: the one form understood is
/// `entitlement["NAME"] exists`. Fails (Decode) for any other text.
Result<TrustedApplication> trustedApplicationFromRequirement(std::string_view requirement,
                                                             std::string_view description);

inline constexpr std::string_view kAuthorizationDecrypt = "decrypt";
inline constexpr std::string_view kAuthorizationChangeAcl = "change-acl";
/// The prompt selector's lowest bit: confirm every use, even by a listed program.
inline constexpr std::uint16_t kPromptRequirePassphrase = 1;

struct AclEntry {
  std::vector<std::string> authorizations;
  /// Null: any application. A list (possibly empty): those applications only.
  std::optional<std::vector<TrustedApplication>> applications;
  std::string description;
  std::uint16_t promptSelector = 0;

  friend bool operator==(const AclEntry&, const AclEntry&) = default;
};

struct AccessObject {
  std::string title;
  std::vector<AclEntry> entries;

  /// A new access object trusting `applications`: a decrypt entry for them (with the prompt bit
  /// set, as a new keychain entry has), and a change-access entry for them.
  static AccessObject create(std::string title, std::vector<TrustedApplication> applications);
  /// The entries that grant `authorization`, in order (pointers into this object).
  std::vector<AclEntry*> entriesFor(std::string_view authorization);
  std::vector<const AclEntry*> entriesFor(std::string_view authorization) const;

  /// As a property list, and back (for the store); nullopt for a value that is not one.
  plist::Value toPlist() const;
  static std::optional<AccessObject> fromPlist(const plist::Value& value);

  friend bool operator==(const AccessObject&, const AccessObject&) = default;
};

/// The access of an item stored without an access object: the storing program alone.
AccessObject defaultAccess();

/// The calling program's executable, resolved (under no root: it is this process's own file).
std::optional<std::string> callingProgram();

/// The members of an application group: the "ApplicationGroups" dictionary of the keychain
/// settings file (KeychainSettings.h) (name → array of paths), else the
/// built-in list for the group "Quorbis" (this library's installed programs).
std::vector<std::string> applicationGroupMembers(std::string_view group);

/// Whether `program` is one of the applications of `entry` (Kind::Path and group members by
/// resolved path; requirements match nothing here, so such a program is asked about).
bool entryTrusts(const AclEntry& entry, const std::string& program);

/// The check before a key is used: allowed for a trusted program without a prompt bit; else the
/// user is asked (the alert names the program, the item and the purpose). AccessDenied or
/// Cancelled when the answer is not "allow".
Result<void> checkUse(const AccessObject& access, std::string_view itemLabel,
                      std::string_view purpose);

}  // namespace qb::platform::keychain
