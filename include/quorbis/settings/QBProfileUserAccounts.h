/// \file Which account a payload plug-in made for which payload, so that a later removal or
/// update finds it again.
///
/// A record is keyed by account type (a string of the plug-in's choosing) and payload identifier
/// (compared without regard to letter case); its account information is opaque here. Each entry
/// is {"PayloadID", "AccountInfo", "LastChangeDate"}. Records are kept twice: in the profile's user
/// data under "ProfileAccounts" (account type to array of entries, stored with the profile), and
/// in the user's own file
///
///     <home>/.local/share/Quorbis/com.zorvane.quorbis.plist
///
/// (account type to array of entries), where <home> is the home folder of the user the directory
/// knows by the GUID, resolved under the file-system root. The folder is made on demand for that
/// user with permissions 0700; the file is replaced atomically and given to the user. Nothing is
/// ever written through a link, nor outside that home. The pseudo user "_computerlevel" has no
/// file. Readers prefer the user's file; the two may disagree.
#pragma once

#include <quorbis/foundation/Export.h>
#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/PlistValue.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class QBProfile;

/// The account records of a profile, for the user its `assignedUserGUID` names.
class QB_EXPORT QBProfileUserAccounts {
 public:
  /// Appends an entry for `payloadID` to the profile's record of `accountType` (even when one is
  /// there already: that is logged), writes the profile's user data back to the store, and puts
  /// the entry in the user's file in place of an older one for the payload. The result is that of
  /// the user-file write.
  static bool addAccountInfo(QBProfile& profile, const qb::plist::Value& accountInfo,
                             std::string_view payloadID, std::string_view accountType);
  /// Removes the payload's entry from the user's file (true when there was none). The profile's
  /// record is left as it is.
  static bool removeAccountInfo(const QBProfile& profile,
                                const qb::plist::Value* QB_NULLABLE accountInfo,
                                std::string_view payloadID, std::string_view accountType);
  /// The account information for the payload: from the user's file, else from the first matching
  /// entry of the profile's record; none when neither has it.
  static std::optional<qb::plist::Value> getAccountInfoForAccountType(
      const QBProfile& profile, std::string_view accountType, std::string_view payloadID);
  /// The first information found over the non-empty types of `accountTypes`, in order.
  static std::optional<qb::plist::Value> getAccountInfoForAccountTypes(
      const QBProfile& profile, const qb::plist::Array& accountTypes, std::string_view payloadID);
  /// True when the user's file holds information for the payload.
  static bool accountExistsInUserHome(std::string_view accountType, std::string_view payloadID,
                                      std::string_view userGUID);
  static bool accountExistsInUserHomeForAccountTypes(const qb::plist::Array& accountTypes,
                                                     std::string_view payloadID,
                                                     std::string_view userGUID);
};

/// The user's account file.
class QB_EXPORT QBProfileUserAccountUtilties {
 public:
  /// {"PayloadID": payloadID, "AccountInfo": accountInfo, "LastChangeDate": now as text}.
  static qb::plist::Dictionary createAccountInfoDict(std::string_view payloadID,
                                                     const qb::plist::Value& accountInfo);
  /// The entries of `accountType` in the user's file; none without a file, a type, or an array.
  static std::optional<qb::plist::Array> readUserAccountArrayData(std::string_view accountType,
                                                                  std::string_view userGUID);
  /// Stores `entries` under `accountType` in the user's file, the rest of the file kept. On a
  /// failed write returns false and, with a slot, stores "HXOSStatusErrorDomain" -36 there.
  static bool writeUserAccountArrayData(const qb::plist::Array& entries,
                                        std::string_view accountType, std::string_view userGUID,
                                        std::optional<JXError>* QB_NULLABLE error = nullptr);
  /// Replaces the payload's entry of `accountType` with `entry` (appended last). False for a null
  /// or empty entry and when the write fails.
  static bool addUserAccountData(const qb::plist::Dictionary* QB_NULLABLE entry,
                                 std::string_view payloadID, std::string_view accountType,
                                 std::string_view userGUID,
                                 std::optional<JXError>* QB_NULLABLE error = nullptr);
  /// Removes the payload's first entry of `accountType`; true without writing when there is none.
  static bool removeUserAccountPayloadData(std::string_view payloadID,
                                           std::string_view accountType,
                                           std::string_view userGUID);
  /// The "AccountInfo" of the payload's first entry of `accountType`, or none.
  static std::optional<qb::plist::Value> readUserAccountPayloadData(std::string_view payloadID,
                                                                    std::string_view accountType,
                                                                    std::string_view userGUID);
  /// The folder of the user's file ("<home>/.local/share/Quorbis/", a system path not yet
  /// resolved under the root), made for the user when missing; none for "_computerlevel" and
  /// for a GUID the directory does not know. A folder that cannot be made is logged and its path
  /// returned all the same.
  static std::optional<std::string> pathToUserAccountsFile(std::string_view userGUID);
  /// The user's file: the folder followed by "com.zorvane.quorbis.plist"; none without a folder.
  static std::optional<std::string> prefsFileLocationFromGUID(std::string_view userGUID);
  /// Whether the directory knows a user with that GUID; then the short name and uid are stored
  /// through the pointers that are given.
  static bool userInfoFromGUID(std::string_view userGUID, std::string* QB_NULLABLE outUserName,
                               std::uint32_t* QB_NULLABLE outUserUID);
};
