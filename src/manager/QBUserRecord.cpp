/*
 * Turns accounts found in the user directory into public user records and answers questions about
 * their attributes. Each lookup by uid, name or GUID searches the directory and passes its outcome
 * through one function, which separates failure, no such user and a match. A match is converted by
 * merging the stored attributes with those the directory presents, and the constructor then
 * settles the name, uid and GUID. The query methods only read the resulting map.
 */
#include <quorbis/foundation/JXErrorCodes.h>
#include <quorbis/manager/QBUserRecord.h>

#include <unistd.h>

#include "manager/UserRecords.h"
#include "platform/directory/UserDirectory.h"

namespace {

using qb::platform::DirectoryScope;
using qb::platform::UserDirectory;

// The public names must stay those of the directory layer: records travel between the two.
static_assert(kQBUserAttributeRecordName == qb::platform::kAttrRecordName);
static_assert(kQBUserAttributeUniqueID == qb::platform::kAttrUniqueID);
static_assert(kQBUserAttributePrimaryGroupID == qb::platform::kAttrPrimaryGroupID);
static_assert(kQBUserAttributeRealName == qb::platform::kAttrRealName);
static_assert(kQBUserAttributeHomeDirectory == qb::platform::kAttrHomeDirectory);
static_assert(kQBUserAttributeUserShell == qb::platform::kAttrUserShell);
static_assert(kQBUserAttributeGeneratedUID == qb::platform::kAttrGeneratedUID);
static_assert(kQBUserAttributeGuestAccount == qb::platform::kAttrGuestAccount);

// Attributes hold lists of values, so a single text becomes a list of one.
QBUserRecord::AttributeValues one(std::string text) { return {qb::plist::Value(std::move(text))}; }

std::optional<QBUserRecord> answer(const UserDirectory::UserLookup& lookup,
                                   std::optional<JXError>* error) {
  if (!lookup) {
    const std::error_code& why = lookup.error();
    // The directory's numeric code and message are kept, but the error is always filed under the
    // OS status domain, whatever category it came from.
    qb::setError(error, JXError::JXErrorWithDomain(qb::kHXOSStatusErrorDomain, why.value(),
                                                   why.message(), std::nullopt));
    return std::nullopt;
  }
  // A search that worked but found nobody is not an error: the result is empty and the error slot
  // stays as the caller left it.
  if (!lookup->has_value()) return std::nullopt;
  return qb::manager::userRecordFrom(**lookup);
}

}  // namespace

QBUserRecord::QBUserRecord(std::string shortName, uid_t uid, Attributes attributes)
    : shortName_(std::move(shortName)), uid_(uid), attributes_(std::move(attributes)) {
  // Name and uid overwrite whatever the map held, so the attributes cannot disagree with the two
  // fields. The member is read here because the parameter has already been moved from.
  attributes_.insert_or_assign(std::string(kQBUserAttributeRecordName), one(shortName_));
  attributes_.insert_or_assign(std::string(kQBUserAttributeUniqueID), one(std::to_string(uid_)));
  // Only a missing entry is filled in from the uid; a GUID supplied by the directory is kept.
  if (attributes_.find(kQBUserAttributeGeneratedUID) == attributes_.end()) {
    attributes_.emplace(std::string(kQBUserAttributeGeneratedUID),
                        one(qb::platform::derivedUserGUID(uid_)));
  }
}

std::optional<QBUserRecord> QBUserRecord::recordWithUID(uid_t uid, std::optional<JXError>* error) {
  return answer(qb::platform::userDirectory().userWithUID(uid, DirectoryScope::Search), error);
}

std::optional<QBUserRecord> QBUserRecord::recordWithName(std::string_view shortName,
                                                         std::optional<JXError>* error) {
  return answer(qb::platform::userDirectory().userNamed(shortName, DirectoryScope::Search), error);
}

std::optional<QBUserRecord> QBUserRecord::recordFromGUID(std::string_view guid,
                                                         std::optional<JXError>* error) {
  return answer(qb::platform::userDirectory().userWithGeneratedUID(guid, DirectoryScope::Search),
                error);
}

std::optional<QBUserRecord> QBUserRecord::currentUserRecord(std::optional<JXError>* error) {
  // This is the real uid, which differs from the effective one in a process running with switched
  // privileges.
  return recordWithUID(::getuid(), error);
}

QBUserRecord::AttributeValues QBUserRecord::valuesForAttribute(std::string_view attribute) const {
  const auto it = attributes_.find(attribute);
  // An unknown attribute gives the same empty list as one that is present without values.
  return it == attributes_.end() ? AttributeValues() : it->second;
}

std::optional<std::string> QBUserRecord::firstStringValue(std::string_view attribute) const {
  const auto it = attributes_.find(attribute);
  // Only the first value is considered: a list starting with a number gives nothing, even if a
  // string follows.
  if (it == attributes_.end() || it->second.empty() || !it->second.front().isString()) {
    return std::nullopt;
  }
  return *it->second.front().asString();
}

bool QBUserRecord::isGuestUser() const {
  const auto it = attributes_.find(kQBUserAttributeGuestAccount);
  // The value itself is not read; having at least one is what marks a guest.
  return it != attributes_.end() && !it->second.empty();
}

namespace qb::manager {

QBUserRecord userRecordFrom(const platform::UserRecord& record) {
  // Starting from the stored set carries over attributes that the loop below does not name.
  QBUserRecord::Attributes attributes = record.stored;
  // The account's own attributes as the directory presents them, beside the stored ones. The
  // GUID is the one the directory resolved: the stored one, else the uid-derived one.
  for (std::string_view name :
       {platform::kAttrPrimaryGroupID, platform::kAttrRealName, platform::kAttrHomeDirectory,
        platform::kAttrUserShell, platform::kAttrGeneratedUID}) {
    QBUserRecord::AttributeValues values = record.values(name);
    if (values.empty()) {
      // An attribute the directory does not present is dropped, so no stored leftover shows
      // through. If that is the GUID, the constructor derives one from the uid.
      attributes.erase(std::string(name));
    } else {
      attributes.insert_or_assign(std::string(name), std::move(values));
    }
  }
  // Name and uid are left out of the loop because the constructor writes both.
  return QBUserRecord(record.shortName, record.uid, std::move(attributes));
}

}  // namespace qb::manager
