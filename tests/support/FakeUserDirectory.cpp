/*
 * Answers user and group lookups from two vectors, filtered by source and scope. A lookup first
 * passes through takeFailure, which counts it and hands out an armed error once. One that matches
 * nothing succeeds with an empty optional, so an absent record stays distinct from an error.
 * setUserAttribute edits the held records in place: later lookups see the change, while records
 * returned earlier are copies and do not.
 */
#include "support/FakeUserDirectory.h"

#include <strings.h>
#include <algorithm>

namespace qb::testing {

using qb::platform::DirectoryScope;
using qb::platform::GroupRecord;
using qb::platform::UserRecord;

namespace {

// A local record is visible whatever the scope; a network one only when the scope is Search.
bool visible(FakeUserDirectory::Source source, DirectoryScope scope) {
  return source == FakeUserDirectory::Source::Local || scope == DirectoryScope::Search;
}

// The sizes are compared first because strncasecmp alone, bounded by the length of `a`, would
// accept a longer `b` that merely begins with it.
bool sameGUID(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

UserRecord FakeUserDirectory::makeUser(std::string name, uid_t uid, gid_t gid) {
  UserRecord user;
  // The home is built before the name is moved out of the parameter, which afterwards no longer
  // holds a dependable value.
  user.homeDirectory = "/Users/" + name;
  user.shortName = std::move(name);
  user.uid = uid;
  user.primaryGroup = gid;
  user.shell = "/bin/sh";
  user.generatedUID = qb::platform::derivedUserGUID(uid);
  return user;
}

void FakeUserDirectory::addUser(UserRecord user, Source source) {
  users_.push_back({std::move(user), source});
}

void FakeUserDirectory::addGroup(GroupRecord group, Source source) {
  groups_.push_back({std::move(group), source});
}

void FakeUserDirectory::failNextLookup(std::errc error) { failure_ = error; }

// The lookup is counted even when it fails. Handing out the error also disarms it, so the
// following lookup works again. The state is mutable because the lookups are const.
std::optional<std::error_code> FakeUserDirectory::takeFailure() const {
  ++lookups_;
  if (!failure_) return std::nullopt;
  const auto error = std::make_error_code(*failure_);
  failure_.reset();
  return error;
}

template <typename Matches>
FakeUserDirectory::UserLookup FakeUserDirectory::findUser(DirectoryScope scope,
                                                          Matches matches) const {
  if (auto error = takeFailure()) return Unexpected(*error);
  // Local accounts come first on the search path; the last match of a source wins.
  for (const Source source : {Source::Local, Source::Network}) {
    // Walking backwards lets a later record shadow an earlier one of the same source: of two local
    // users with uid 501 the second is returned, even if a network user with uid 501 was added
    // after both.
    for (auto it = users_.rbegin(); it != users_.rend(); ++it) {
      if (it->source == source && visible(source, scope) && matches(it->record)) {
        return std::optional<UserRecord>(it->record);
      }
    }
  }
  return std::optional<UserRecord>();
}

FakeUserDirectory::UserLookup FakeUserDirectory::userNamed(std::string_view shortName,
                                                           DirectoryScope scope) const {
  return findUser(scope, [&](const UserRecord& u) { return u.shortName == shortName; });
}

FakeUserDirectory::UserLookup FakeUserDirectory::userWithUID(uid_t uid,
                                                             DirectoryScope scope) const {
  return findUser(scope, [&](const UserRecord& u) { return u.uid == uid; });
}

FakeUserDirectory::UserLookup FakeUserDirectory::userWithGeneratedUID(std::string_view guid,
                                                                      DirectoryScope scope) const {
  return findUser(scope, [&](const UserRecord& u) { return sameGUID(u.generatedUID, guid); });
}

FakeUserDirectory::GroupLookup FakeUserDirectory::groupNamed(std::string_view name,
                                                             DirectoryScope scope) const {
  if (auto error = takeFailure()) return Unexpected(*error);
  // Groups are searched in one backward pass over both sources, so the visible match added last is
  // returned.
  for (auto it = groups_.rbegin(); it != groups_.rend(); ++it) {
    if (visible(it->source, scope) && it->record.name == name) {
      return std::optional<GroupRecord>(it->record);
    }
  }
  return std::optional<GroupRecord>();
}

FakeUserDirectory::GroupLookup FakeUserDirectory::groupWithGID(gid_t gid,
                                                               DirectoryScope scope) const {
  if (auto error = takeFailure()) return Unexpected(*error);
  for (auto it = groups_.rbegin(); it != groups_.rend(); ++it) {
    if (visible(it->source, scope) && it->record.gid == gid) {
      return std::optional<GroupRecord>(it->record);
    }
  }
  return std::optional<GroupRecord>();
}

Expected<bool, std::error_code> FakeUserDirectory::isMemberOfGroup(const UserRecord& user,
                                                                   gid_t gid) const {
  // The primary group settles the question without a lookup, so this path neither uses up an armed
  // failure nor raises the count.
  if (user.primaryGroup == gid) return true;
  auto group = groupWithGID(gid, DirectoryScope::Search);
  if (!group) return Unexpected(group.error());
  // An unknown gid gives false rather than an error.
  return *group && std::ranges::find((*group)->members, user.shortName) != (*group)->members.end();
}

Expected<void, std::error_code> FakeUserDirectory::setUserAttribute(
    const UserRecord& user, std::string_view attribute, qb::platform::AttributeValues values) {
  using namespace qb::platform;
  for (std::string_view own : {kAttrRecordName, kAttrUniqueID, kAttrPrimaryGroupID, kAttrRealName,
                               kAttrHomeDirectory, kAttrUserShell}) {
    if (attribute == own)
      return Unexpected(std::make_error_code(std::errc::operation_not_permitted));
  }
  for (User& entry : users_) {
    // Every record with this uid is changed, whatever its source; if there is none, the call
    // succeeds without effect.
    if (entry.record.uid != user.uid) continue;
    // The GUID lives in a field of its own, which userWithGeneratedUID searches, as well as among
    // the stored values. Clearing it, or giving a first value that is not a string, brings back
    // the one derived from the uid.
    if (attribute == kAttrGeneratedUID) {
      entry.record.generatedUID = values.empty() || !values.front().isString()
                                      ? derivedUserGUID(user.uid)
                                      : *values.front().asString();
    }
    if (values.empty()) {
      entry.record.stored.erase(std::string(attribute));
    } else {
      // Copied, not moved, since another record with the same uid may still need the values.
      entry.record.stored[std::string(attribute)] = values;
    }
  }
  return {};
}

}  // namespace qb::testing
