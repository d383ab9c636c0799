// Directory-stored profiles (routines 18037 and 18038, super-user only): the profile documents
// that directory records carry for a user, the groups the user belongs to and the computer.
//
// Two sources are read. The local attribute store (platform/directory/AttributeStore.h) holds
// them in the "directoryProfiles" attribute of the user's, each group's and the computer's record
// (node "/Local/Default"). The LDAP directory holds them in the profile attribute of the user's
// entry, of the group entries listing the user and of the computer's entry, when its setting is
// there (platform/ldap/LdapDirectory.h); an LDAP directory that cannot be reached is logged and
// leaves the local profiles standing. Every value is read as a profile-information dictionary
// (KYDataToProfileInfo); "KYType" ("Users", "Groups", "Computers") and "KYNode" are filled in
// where the value does not carry them, and "KYRecordName" names the record it came from.
#pragma once

#include <quorbis/foundation/PlistValue.h>

#include <string_view>

#include "ServerRoutines.h"

namespace qb::agentd {

inline constexpr std::string_view kAttrDirectoryProfiles = "directoryProfiles";
inline constexpr std::string_view kLocalDirectoryNode = "/Local/Default";

/// The profile-information dictionaries of `userName` (an empty name: the computer's only), local
/// ones first.
plist::Array gatherDirectoryProfiles(std::string_view userName);

/// Installs the handlers of routines 18037 and 18038 in `table`.
void installDirectoryProfilesRoutines(RoutineTable& table);

}  // namespace qb::agentd
