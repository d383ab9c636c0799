// The directory service and user database: users and groups with their attributes and group
// membership.
//
// Linux keeps the accounts (NSS: the local files, plus whatever network directories the machine
// is joined to); what Linux does not keep (a user's GUID, the guest marker, password policies) is
// kept in a local attribute store beside them. Records present both as one set of attributes, each
// a list of values, so callers ask "the first value of the GUID attribute" or "does the guest
// attribute have a value" the same way for every attribute.
//
// Not finding a user is an answer, not a failure: lookups give nullopt for "no such user" and an
// error only when the lookup itself could not be done.
#pragma once

#include <quorbis/foundation/Expected.h>
#include <quorbis/foundation/PlistValue.h>

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qb::platform {

// Attribute names. The first six come from the account database and cannot be set here.
inline constexpr std::string_view kAttrRecordName = "recordName";
inline constexpr std::string_view kAttrUniqueID = "uniqueID";              // uid, decimal text
inline constexpr std::string_view kAttrPrimaryGroupID = "primaryGroupID";  // gid, decimal text
inline constexpr std::string_view kAttrRealName = "realName";
inline constexpr std::string_view kAttrHomeDirectory = "homeDirectory";
inline constexpr std::string_view kAttrUserShell = "userShell";
/// Group records: the short names of the members.
inline constexpr std::string_view kAttrGroupMembership = "groupMembership";
/// The record's GUID: stored, or derived from the uid (gid) when none is stored.
inline constexpr std::string_view kAttrGeneratedUID = "generatedUID";
/// Any value marks a guest account.
inline constexpr std::string_view kAttrGuestAccount = "guestAccount";
/// Password policy: a property list (data or text) of policy options, and the older account
/// policy data.
inline constexpr std::string_view kAttrPasswordPolicyOptions = "passwordPolicyOptions";
inline constexpr std::string_view kAttrAccountPolicyData = "accountPolicyData";

using AttributeValues = std::vector<plist::Value>;
using AttributeMap = std::map<std::string, AttributeValues, std::less<>>;

/// Where a lookup searches. `Local` is the machine's own account files (under the file-system
/// root); `Search` is the whole search path: the local files first, then every source NSS is
/// configured with (network directories included).
enum class DirectoryScope { Local, Search };

struct UserRecord {
  std::string shortName;
  uid_t uid = 0;
  gid_t primaryGroup = 0;
  std::string realName;  ///< the first field of the account's comment
  std::string homeDirectory;
  std::string shell;
  std::string generatedUID;  ///< the stored GUID, else the uid-derived one; never empty
  AttributeMap stored;       ///< the attributes of the local attribute store, GUID included

  /// The values of any attribute, the account's own included; empty when it has none.
  AttributeValues values(std::string_view attribute) const;
  /// The first value of `attribute` when it is a string.
  std::optional<std::string> firstString(std::string_view attribute) const;
  /// True when the guest attribute has at least one value.
  bool isGuest() const;
  bool operator==(const UserRecord&) const = default;
};

struct GroupRecord {
  std::string name;
  gid_t gid = 0;
  std::vector<std::string> members;
  std::string generatedUID;
  AttributeMap stored;

  AttributeValues values(std::string_view attribute) const;
  bool operator==(const GroupRecord&) const = default;
};

/// The GUID of a user (group) that has none stored: a fixed prefix followed by the id in eight
/// upper-case hex digits, "51B0D3A4-7C19-8E6F-A2D5-0001XXXXXXXX" for users and
/// "...-0002XXXXXXXX" for groups. It depends on nothing but the id, so it never changes (not with
/// the host name, the machine id or a reinstall), and a lookup by GUID finds the id without
/// searching.
std::string derivedUserGUID(uid_t uid);
std::string derivedGroupGUID(gid_t gid);
/// The id a derived GUID was made from (any letter case); nothing for any other text.
std::optional<uid_t> uidFromDerivedGUID(std::string_view guid);
std::optional<gid_t> gidFromDerivedGUID(std::string_view guid);

class UserDirectory {
 public:
  using UserLookup = Expected<std::optional<UserRecord>, std::error_code>;
  using GroupLookup = Expected<std::optional<GroupRecord>, std::error_code>;

  virtual ~UserDirectory() = default;

  virtual UserLookup userNamed(std::string_view shortName, DirectoryScope scope) const = 0;
  virtual UserLookup userWithUID(uid_t uid, DirectoryScope scope) const = 0;
  /// The user whose GUID (stored, or derived when none is stored) equals `guid`, ignoring case.
  virtual UserLookup userWithGeneratedUID(std::string_view guid, DirectoryScope scope) const = 0;
  virtual GroupLookup groupNamed(std::string_view name, DirectoryScope scope) const = 0;
  virtual GroupLookup groupWithGID(gid_t gid, DirectoryScope scope) const = 0;
  /// Primary group, listed membership, or membership that the search path reports for the user.
  virtual Expected<bool, std::error_code> isMemberOfGroup(const UserRecord& user,
                                                          gid_t gid) const = 0;
  /// Replaces the stored values of `attribute` for `user` (no values: removes it). The account's
  /// own attributes are refused with `operation_not_permitted`; a GUID must be one string
  /// (`invalid_argument`). Writing takes the rights of the store's owner (the super-user).
  virtual Expected<void, std::error_code> setUserAttribute(const UserRecord& user,
                                                           std::string_view attribute,
                                                           AttributeValues values) = 0;
};

/// The user whose `attribute` equals `value`, for the attributes lookups can be made by
/// (record name, unique id in decimal, GUID); `invalid_argument` for any other attribute.
UserDirectory::UserLookup userWhere(const UserDirectory& directory, std::string_view attribute,
                                    std::string_view value, DirectoryScope scope);

/// The directory in use: the one installed in the process context (a test's
/// `ScopedOverride<UserDirectory>`), else the machine's (NSS and the attribute store under the
/// file-system root).
UserDirectory& userDirectory();

}  // namespace qb::platform
