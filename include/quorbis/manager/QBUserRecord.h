/// \file A user of the directory service, as the profile manager designates one: the account's
/// short name and uid, and its attributes, each a list of values.
///
/// Records come from the directory (the local accounts, every source of the search path, and the
/// local attribute store that keeps what the accounts lack, such as the GUID and the guest
/// marker), or are made from their parts by a caller that has its own. Either way a record is a
/// plain value: it is read once and does not follow later changes of the account.
#pragma once

#include <quorbis/foundation/Export.h>
#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/PlistValue.h>

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Attribute names of user records.
inline constexpr std::string_view kQBUserAttributeRecordName = "recordName";
inline constexpr std::string_view kQBUserAttributeUniqueID = "uniqueID";  ///< uid, decimal text
inline constexpr std::string_view kQBUserAttributePrimaryGroupID = "primaryGroupID";
inline constexpr std::string_view kQBUserAttributeRealName = "realName";
inline constexpr std::string_view kQBUserAttributeHomeDirectory = "homeDirectory";
inline constexpr std::string_view kQBUserAttributeUserShell = "userShell";
/// The user's GUID: the one stored for the account, else one derived from the uid alone.
inline constexpr std::string_view kQBUserAttributeGeneratedUID = "generatedUID";
/// Any value marks a guest account.
inline constexpr std::string_view kQBUserAttributeGuestAccount = "guestAccount";

class QB_EXPORT QBUserRecord {
 public:
  using AttributeValues = std::vector<qb::plist::Value>;
  using Attributes = std::map<std::string, AttributeValues, std::less<>>;

  /// A record made from its parts. The short name and uid become the record-name and unique-id
  /// attributes (entries of `attributes` under those names are replaced). Without a GUID entry the
  /// record gets the GUID the directory gives an account without a stored one; a GUID entry with
  /// no values leaves the record without a GUID.
  QBUserRecord(std::string shortName, uid_t uid, Attributes attributes = {});

  /// The user with that uid, searched along the whole search path. Nothing when there is no such
  /// user; nothing as well when the directory could not be asked, and then, when `error` is given,
  /// an "HXOSStatusErrorDomain" error with the system's error number (the slot is written only
  /// then).
  static std::optional<QBUserRecord> recordWithUID(
      uid_t uid, std::optional<JXError>* QB_NULLABLE error = nullptr);
  /// The user with that short name; as `recordWithUID`.
  static std::optional<QBUserRecord> recordWithName(
      std::string_view shortName, std::optional<JXError>* QB_NULLABLE error = nullptr);
  /// The user whose GUID equals `guid` (ignoring letter case); as `recordWithUID`.
  static std::optional<QBUserRecord> recordFromGUID(
      std::string_view guid, std::optional<JXError>* QB_NULLABLE error = nullptr);
  /// The user of the calling process's real uid; as `recordWithUID`.
  static std::optional<QBUserRecord> currentUserRecord(
      std::optional<JXError>* QB_NULLABLE error = nullptr);

  const std::string& shortName() const { return shortName_; }
  uid_t uid() const { return uid_; }
  /// Every attribute of the record, the account's own included.
  const Attributes& attributes() const { return attributes_; }

  /// The values of `attribute`; empty when the record has none.
  AttributeValues valuesForAttribute(std::string_view attribute) const;
  /// The first value of `attribute` when it is a string.
  std::optional<std::string> firstStringValue(std::string_view attribute) const;
  /// The first value of the GUID attribute, when it is a string.
  std::optional<std::string> generatedUID() const {
    return firstStringValue(kQBUserAttributeGeneratedUID);
  }
  /// True when the guest attribute has at least one value.
  bool isGuestUser() const;

  bool operator==(const QBUserRecord&) const = default;

 private:
  std::string shortName_;
  uid_t uid_ = 0;
  Attributes attributes_;
};
