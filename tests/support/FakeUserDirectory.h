// A directory held in memory, for tests of code that looks users up. Users and groups are added
// as local accounts or as accounts of a network directory (seen only by the search path), and a
// lookup can be made to fail the way a broken NSS module would.
#pragma once

#include "platform/directory/UserDirectory.h"

#include <optional>
#include <system_error>
#include <vector>

namespace qb::testing {

class FakeUserDirectory final : public qb::platform::UserDirectory {
 public:
  enum class Source { Local, Network };

  /// A user with the given name and uid, home "/Users/<name>", the derived GUID, no attributes.
  static qb::platform::UserRecord makeUser(std::string name, uid_t uid, gid_t gid = 20);

  void addUser(qb::platform::UserRecord user, Source source = Source::Local);
  void addGroup(qb::platform::GroupRecord group, Source source = Source::Local);
  /// The next lookup (of any kind) fails with `error`.
  void failNextLookup(std::errc error);

  UserLookup userNamed(std::string_view shortName,
                       qb::platform::DirectoryScope scope) const override;
  UserLookup userWithUID(uid_t uid, qb::platform::DirectoryScope scope) const override;
  UserLookup userWithGeneratedUID(std::string_view guid,
                                  qb::platform::DirectoryScope scope) const override;
  GroupLookup groupNamed(std::string_view name, qb::platform::DirectoryScope scope) const override;
  GroupLookup groupWithGID(gid_t gid, qb::platform::DirectoryScope scope) const override;
  Expected<bool, std::error_code> isMemberOfGroup(const qb::platform::UserRecord& user,
                                                  gid_t gid) const override;
  /// As the real one: account attributes are refused; stored values replace the old ones.
  Expected<void, std::error_code> setUserAttribute(const qb::platform::UserRecord& user,
                                                   std::string_view attribute,
                                                   qb::platform::AttributeValues values) override;

  int lookups() const { return lookups_; }

 private:
  struct User {
    qb::platform::UserRecord record;
    Source source;
  };
  struct Group {
    qb::platform::GroupRecord record;
    Source source;
  };
  std::optional<std::error_code> takeFailure() const;
  template <typename Matches>
  UserLookup findUser(qb::platform::DirectoryScope scope, Matches matches) const;

  std::vector<User> users_;
  std::vector<Group> groups_;
  mutable std::optional<std::errc> failure_;
  mutable int lookups_ = 0;
};

}  // namespace qb::testing
