/*
 * Holds the parts of the directory that do not depend on where accounts come from. Ids and derived
 * GUIDs convert both ways through one prefix and a kind code, so a GUID lookup can recover its id
 * by parsing alone. Records answer attribute queries from their own fields first and from the
 * stored map second. A free function turns an attribute name into the matching lookup on whichever
 * directory it is given.
 */
#include "platform/directory/UserDirectory.h"

#include "platform/base/ProcessContext.h"
#include "platform/directory/NssUserDirectory.h"

#include <charconv>
#include <cstdio>

namespace qb::platform {

namespace {

// Part of each derived GUID; changing it would give a new identity to every account without a
// stored GUID and stop the old ones from parsing.
constexpr std::string_view kGuidPrefix = "51B0D3A4-7C19-8E6F-A2D5-";
constexpr std::string_view kUserKind = "0001";
constexpr std::string_view kGroupKind = "0002";

// For uid 1000 (0x3E8) the tail is "0001" + "000003E8". The buffer holds eight digits and the
// terminator, which is enough for any 32-bit id.
std::string derived(std::string_view kind, std::uint32_t id) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", id);
  return std::string(kGuidPrefix) + std::string(kind) + hex;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Inverse of derived(). The exact length, 24 + 4 + 8 = 36, is checked first because substr throws
// when its start lies past the end.
std::optional<std::uint32_t> idFrom(std::string_view guid, std::string_view kind) {
  const std::size_t head = kGuidPrefix.size() + kind.size();
  if (guid.size() != head + 8) return std::nullopt;
  if (!equalsIgnoringCase(guid.substr(0, kGuidPrefix.size()), kGuidPrefix) ||
      guid.substr(kGuidPrefix.size(), kind.size()) != kind) {
    return std::nullopt;
  }
  const std::string_view hex = guid.substr(head);
  std::uint32_t id = 0;
  const auto [ptr, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), id, 16);
  // from_chars stops quietly at the first non-hex character, so "000003EZ" is caught only by
  // comparing the end pointer.
  if (ec != std::errc() || ptr != hex.data() + hex.size()) return std::nullopt;
  return id;
}

AttributeValues one(std::string value) { return {plist::Value(std::move(value))}; }

}  // namespace

std::string derivedUserGUID(uid_t uid) { return derived(kUserKind, uid); }
std::string derivedGroupGUID(gid_t gid) { return derived(kGroupKind, gid); }
std::optional<uid_t> uidFromDerivedGUID(std::string_view guid) { return idFrom(guid, kUserKind); }
std::optional<gid_t> gidFromDerivedGUID(std::string_view guid) { return idFrom(guid, kGroupKind); }

// The account's fields are tested before the stored map, so a stored entry of the same name cannot
// shadow them. An empty real name counts as no value, while the other fields give one value even
// when empty.
AttributeValues UserRecord::values(std::string_view attribute) const {
  if (attribute == kAttrRecordName) return one(shortName);
  if (attribute == kAttrUniqueID) return one(std::to_string(uid));
  if (attribute == kAttrPrimaryGroupID) return one(std::to_string(primaryGroup));
  if (attribute == kAttrRealName) return realName.empty() ? AttributeValues() : one(realName);
  if (attribute == kAttrHomeDirectory) return one(homeDirectory);
  if (attribute == kAttrUserShell) return one(shell);
  if (attribute == kAttrGeneratedUID) return one(generatedUID);
  const auto it = stored.find(attribute);
  return it == stored.end() ? AttributeValues() : it->second;
}

std::optional<std::string> UserRecord::firstString(std::string_view attribute) const {
  const AttributeValues all = values(attribute);
  if (all.empty() || !all.front().isString()) return std::nullopt;
  return *all.front().asString();
}

// Only presence counts: a stored value of false marks a guest too.
bool UserRecord::isGuest() const { return !values(kAttrGuestAccount).empty(); }

// A group without members gives an empty list, the same answer as for an unknown attribute.
AttributeValues GroupRecord::values(std::string_view attribute) const {
  if (attribute == kAttrRecordName) return one(name);
  if (attribute == kAttrPrimaryGroupID) return one(std::to_string(gid));
  if (attribute == kAttrGeneratedUID) return one(generatedUID);
  if (attribute == kAttrGroupMembership) {
    AttributeValues out;
    for (const auto& m : members) out.emplace_back(m);
    return out;
  }
  const auto it = stored.find(attribute);
  return it == stored.end() ? AttributeValues() : it->second;
}

UserDirectory::UserLookup userWhere(const UserDirectory& directory, std::string_view attribute,
                                    std::string_view value, DirectoryScope scope) {
  if (attribute == kAttrRecordName) return directory.userNamed(value, scope);
  if (attribute == kAttrGeneratedUID) return directory.userWithGeneratedUID(value, scope);
  if (attribute == kAttrUniqueID) {
    std::uint32_t uid = 0;
    // "1000x" leaves the end pointer short and "4294967296" sets an overflow error; both end as
    // "no such user".
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), uid);
    // Text that is not exactly a decimal id matches no record.
    if (value.empty() || ec != std::errc() || ptr != value.data() + value.size()) {
      return std::optional<UserRecord>();
    }
    return directory.userWithUID(uid, scope);
  }
  return Unexpected(std::make_error_code(std::errc::invalid_argument));
}

UserDirectory& userDirectory() {
  return ProcessContext::process().service<UserDirectory>(
      [] { return std::make_unique<NssUserDirectory>(); });
}

}  // namespace qb::platform
