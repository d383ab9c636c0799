// The machine's directory: the account files under the file-system root, NSS for the rest of the
// search path, and the local attribute store.
#pragma once

#include "platform/directory/UserDirectory.h"

namespace qb::platform {

class NssUserDirectory final : public UserDirectory {
 public:
  UserLookup userNamed(std::string_view shortName, DirectoryScope scope) const override;
  UserLookup userWithUID(uid_t uid, DirectoryScope scope) const override;
  UserLookup userWithGeneratedUID(std::string_view guid, DirectoryScope scope) const override;
  GroupLookup groupNamed(std::string_view name, DirectoryScope scope) const override;
  GroupLookup groupWithGID(gid_t gid, DirectoryScope scope) const override;
  Expected<bool, std::error_code> isMemberOfGroup(const UserRecord& user, gid_t gid) const override;
  Expected<void, std::error_code> setUserAttribute(const UserRecord& user,
                                                   std::string_view attribute,
                                                   AttributeValues values) override;
};

}  // namespace qb::platform
