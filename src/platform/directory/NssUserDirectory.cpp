/*
 * Answers user and group queries by joining account entries with the attributes stored for their
 * ids. A query searches the local files first and goes on to NSS only when they have no match and
 * the scope allows it; userFrom or groupFrom then reads the attribute file and builds the record.
 * A local file that cannot be read ends the query with an error and does not pass it on to NSS.
 * Throughout, an error differs from an empty optional, which means that no such account was found.
 * The class code here holds no cache, so each query reads the files again.
 */
#include "platform/directory/NssUserDirectory.h"

#include "platform/directory/AccountFiles.h"
#include "platform/directory/AttributeStore.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace qb::platform {

namespace {

constexpr std::size_t kInitialBuffer = 1024;
// Doubling from 1024 reaches this limit exactly after ten steps. If ERANGE comes back even then,
// nssLookup returns it as an error.
constexpr std::size_t kMaxBuffer = 1024 * 1024;

// These attributes come from the account entry itself, so setUserAttribute refuses to store them.
constexpr std::array<std::string_view, 6> kAccountAttributes = {
    kAttrRecordName, kAttrUniqueID,      kAttrPrimaryGroupID,
    kAttrRealName,   kAttrHomeDirectory, kAttrUserShell};

// The names go to C functions, which stop at the first NUL, so "root\0x" would otherwise be looked
// up as "root".
bool usableName(std::string_view name) {
  return !name.empty() && name.find('\0') == std::string_view::npos;
}

// Folds ASCII letters only, so the result does not depend on the locale. Strings of different
// length are unequal.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// One reentrant NSS lookup with a buffer that grows for long entries, but not forever. The entry
// points into the buffer, so it is converted before the buffer goes.
template <typename Entry, typename Result, typename Call, typename Convert>
Expected<std::optional<Result>, std::error_code> nssLookup(Call call, Convert convert) {
  std::vector<char> buffer(kInitialBuffer);
  for (;;) {
    // Entry and result pointer start afresh on each attempt, so nothing from a try with a smaller
    // buffer is carried over.
    Entry entry{};
    Entry* found = nullptr;
    const int rc = call(&entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < kMaxBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // Some NSS modules report a missing entry as ENOENT or ESRCH rather than 0 with no entry.
    if (found == nullptr && (rc == 0 || rc == ENOENT || rc == ESRCH)) {
      return std::optional<Result>();
    }
    if (rc != 0) return Unexpected(std::error_code(rc, std::system_category()));
    return std::optional<Result>(convert(*found));
  }
}

// Turns null fields into empty strings, because building a std::string from a null pointer is
// undefined.
PasswdEntry fromPasswd(const passwd& p) {
  return {p.pw_name ? p.pw_name : "",
          p.pw_uid,
          p.pw_gid,
          p.pw_gecos ? p.pw_gecos : "",
          p.pw_dir ? p.pw_dir : "",
          p.pw_shell ? p.pw_shell : ""};
}

GroupEntry fromGroup(const group& g) {
  GroupEntry entry{g.gr_name ? g.gr_name : "", g.gr_gid, {}};
  // The member list ends with a null pointer, and a null list is treated as having no members.
  for (char** m = g.gr_mem; m != nullptr && *m != nullptr; ++m) entry.members.emplace_back(*m);
  return entry;
}

// The passwd entry matching `matches`, local files first, then (for the search path) NSS.
template <typename Matches, typename Nss>
Expected<std::optional<PasswdEntry>, std::error_code> findPasswd(DirectoryScope scope,
                                                                 Matches matches, Nss nss) {
  auto local = readLocalPasswd();
  if (!local) return Unexpected(local.error());
  // The last match wins, as with any directory query that returns the last result.
  const auto hit = std::find_if(local->rbegin(), local->rend(), matches);
  if (hit != local->rend()) return std::optional<PasswdEntry>(*hit);
  if (scope == DirectoryScope::Local) return std::optional<PasswdEntry>();
  return nssLookup<passwd, PasswdEntry>(nss, fromPasswd);
}

// Follows the same order as findPasswd: the last local match, then NSS for the wider scope.
template <typename Matches, typename Nss>
Expected<std::optional<GroupEntry>, std::error_code> findGroup(DirectoryScope scope,
                                                               Matches matches, Nss nss) {
  auto local = readLocalGroups();
  if (!local) return Unexpected(local.error());
  const auto hit = std::find_if(local->rbegin(), local->rend(), matches);
  if (hit != local->rend()) return std::optional<GroupEntry>(*hit);
  if (scope == DirectoryScope::Local) return std::optional<GroupEntry>();
  return nssLookup<group, GroupEntry>(nss, fromGroup);
}

// Gives the first stored value if it is a string. An empty result makes userFrom and groupFrom use
// the GUID derived from the id.
std::string storedGUID(const AttributeMap& stored) {
  const auto it = stored.find(kAttrGeneratedUID);
  if (it == stored.end() || it->second.empty() || !it->second.front().isString()) return {};
  return *it->second.front().asString();
}

// Passes on an error or a missing entry unchanged, so lookups can feed their result straight in.
// If the attribute file exists but is refused or does not decode, the whole lookup fails instead
// of returning a record without its stored attributes.
UserDirectory::UserLookup userFrom(Expected<std::optional<PasswdEntry>, std::error_code> entry) {
  if (!entry) return Unexpected(entry.error());
  if (!*entry) return std::optional<UserRecord>();
  const PasswdEntry& e = **entry;
  auto stored = readStoredAttributes(AttributeOwner::User, e.uid);
  if (!stored) return Unexpected(stored.error());
  UserRecord record;
  record.shortName = e.name;
  record.uid = e.uid;
  record.primaryGroup = e.gid;
  // The real name is the gecos text before the first comma: "Ann Lee,Room 4" gives "Ann Lee".
  // Without a comma find returns npos and the whole text is used.
  record.realName = e.gecos.substr(0, e.gecos.find(','));
  record.homeDirectory = e.home;
  record.shell = e.shell;
  record.generatedUID = storedGUID(*stored);
  if (record.generatedUID.empty()) record.generatedUID = derivedUserGUID(e.uid);
  record.stored = std::move(*stored);
  return std::optional<UserRecord>(std::move(record));
}

UserDirectory::GroupLookup groupFrom(Expected<std::optional<GroupEntry>, std::error_code> entry) {
  if (!entry) return Unexpected(entry.error());
  if (!*entry) return std::optional<GroupRecord>();
  GroupEntry& e = **entry;
  auto stored = readStoredAttributes(AttributeOwner::Group, e.gid);
  if (!stored) return Unexpected(stored.error());
  // Braced initialisers are evaluated from left to right, so the GUID is copied out of the map
  // before the map is moved. Swapping these two would read a moved-from map.
  GroupRecord record{e.name, e.gid, std::move(e.members), storedGUID(*stored), std::move(*stored)};
  if (record.generatedUID.empty()) record.generatedUID = derivedGroupGUID(e.gid);
  return std::optional<GroupRecord>(std::move(record));
}

}  // namespace

UserDirectory::UserLookup NssUserDirectory::userNamed(std::string_view shortName,
                                                      DirectoryScope scope) const {
  if (!usableName(shortName)) return std::optional<UserRecord>();
  const std::string name(shortName);  // NSS wants a terminated string
  // The matcher and the NSS call must ask for the same key, as they are two ways to answer one
  // query.
  return userFrom(findPasswd(
      scope, [&](const PasswdEntry& e) { return e.name == name; },
      [&](passwd* p, char* b, std::size_t n, passwd** r) {
        return ::getpwnam_r(name.c_str(), p, b, n, r);
      }));
}

UserDirectory::UserLookup NssUserDirectory::userWithUID(uid_t uid, DirectoryScope scope) const {
  return userFrom(findPasswd(
      scope, [&](const PasswdEntry& e) { return e.uid == uid; },
      [&](passwd* p, char* b, std::size_t n, passwd** r) {
        return ::getpwuid_r(uid, p, b, n, r);
      }));
}

// Finds the account in two stages: it scans the stored GUIDs, then tries to turn the GUID back
// into a uid. The scan reads one attribute file per stored id, so its cost grows with their
// number.
UserDirectory::UserLookup NssUserDirectory::userWithGeneratedUID(std::string_view guid,
                                                                 DirectoryScope scope) const {
  if (guid.empty()) return std::optional<UserRecord>();
  // A stored GUID names its account whatever its form, so the store is asked first.
  auto ids = storedIds(AttributeOwner::User);
  if (!ids) return Unexpected(ids.error());
  for (const std::uint32_t id : *ids) {
    auto stored = readStoredAttributes(AttributeOwner::User, id);
    // A file that cannot be read or trusted vouches for nothing; it does not block the others.
    if (!stored || !equalsIgnoringCase(storedGUID(*stored), guid)) continue;
    auto user = userWithUID(id, scope);
    // Returns on a lookup error or a found user. An id whose account no longer exists lets the
    // scan go on, so a leftover attribute file does not hide another account with the same GUID.
    if (!user || *user) return user;
  }
  const auto uid = uidFromDerivedGUID(guid);
  if (!uid) return std::optional<UserRecord>();
  auto user = userWithUID(*uid, scope);
  // An account with a GUID of its own no longer answers to the derived one.
  if (user && *user && !equalsIgnoringCase((*user)->generatedUID, guid)) {
    return std::optional<UserRecord>();
  }
  return user;
}

UserDirectory::GroupLookup NssUserDirectory::groupNamed(std::string_view name,
                                                        DirectoryScope scope) const {
  if (!usableName(name)) return std::optional<GroupRecord>();
  const std::string text(name);
  return groupFrom(findGroup(
      scope, [&](const GroupEntry& e) { return e.name == text; },
      [&](group* g, char* b, std::size_t n, group** r) {
        return ::getgrnam_r(text.c_str(), g, b, n, r);
      }));
}

UserDirectory::GroupLookup NssUserDirectory::groupWithGID(gid_t gid, DirectoryScope scope) const {
  return groupFrom(findGroup(
      scope, [&](const GroupEntry& e) { return e.gid == gid; },
      [&](group* g, char* b, std::size_t n, group** r) { return ::getgrgid_r(gid, g, b, n, r); }));
}

// Tries the cheapest evidence first: the primary group in the record, then the group's member
// list, then the user's full group list. The group is looked up in the search scope, whatever
// scope the user came from.
Expected<bool, std::error_code> NssUserDirectory::isMemberOfGroup(const UserRecord& user,
                                                                  gid_t gid) const {
  if (user.primaryGroup == gid) return true;
  auto groupRecord = groupWithGID(gid, DirectoryScope::Search);
  if (!groupRecord) return Unexpected(groupRecord.error());
  // A group without an entry is not an error here; the check goes on to the user's group list.
  if (*groupRecord &&
      std::ranges::find((*groupRecord)->members, user.shortName) != (*groupRecord)->members.end()) {
    return true;
  }
  if (!usableName(user.shortName)) return false;
  // Network directories may not list members in the group entry; ask for the user's groups.
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 8; ++attempt) {
    int count = static_cast<int>(groups.size());
    // A negative result means the array was too small, and glibc then sets count to the number
    // needed. If 100 groups do not fit in the 64 slots, the next try has 200.
    if (::getgrouplist(user.shortName.c_str(), user.primaryGroup, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      return std::ranges::find(groups, gid) != groups.end();
    }
    groups.resize(static_cast<std::size_t>(std::max(count, 1)) * 2);
  }
  // Reached when the list still does not fit after eight tries; the answer is then no membership,
  // not an error.
  return false;
}

// Replaces the full value list of one attribute and keeps the others; an empty list removes the
// attribute. The caller's record is not updated, so a new lookup is needed to see the change.
Expected<void, std::error_code> NssUserDirectory::setUserAttribute(const UserRecord& user,
                                                                   std::string_view attribute,
                                                                   AttributeValues values) {
  if (attribute.empty() ||
      std::ranges::find(kAccountAttributes, attribute) != kAccountAttributes.end()) {
    return Unexpected(std::make_error_code(std::errc::operation_not_permitted));
  }
  // A GUID has to be a single string that is not empty, since storedGUID looks at the first value
  // alone and takes an empty string for no GUID. Removing it is allowed and brings back the
  // derived one.
  if (attribute == kAttrGeneratedUID && !values.empty() &&
      (values.size() != 1 || !values.front().isString() || values.front().asString()->empty())) {
    return Unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  // Start from what is stored now, not from the record, which may be old.
  auto stored = readStoredAttributes(AttributeOwner::User, user.uid);
  // Stops if the current set cannot be read, because writing from an empty map would discard the
  // other attributes.
  if (!stored) return Unexpected(stored.error());
  if (values.empty()) {
    stored->erase(std::string(attribute));
  } else {
    (*stored)[std::string(attribute)] = std::move(values);
  }
  // If the last attribute was erased, the set is empty and this call removes the file.
  return writeStoredAttributes(AttributeOwner::User, user.uid, *stored);
}

}  // namespace qb::platform
