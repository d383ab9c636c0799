// The store commands of the management agent, for both ends: the library sends them, the agent
// runs them. They travel as routine 18022 (AgentProtocol.h) with a request dictionary in binary
// form, the command number and the store selector, and come back with a reply dictionary and the
// agent's status (0: done).
//
// Commands (request keys → reply keys):
//   1  empty the store                                       → status
//   2  records with "profileidentifier" [under "userguid"]   → "profilesarray"
//   4  delete the records matching "profilesarray"           → status
//        [+ "removalpassword"]
//   5  records under "userguid" [+ "wantcomputerprofiles"]   → "profilesarray"
//   6  every record [+ "wantcomputerprofiles"]               → "profilesarray"
//   7  insert "profile" for "username"/"userguid"            → status
//        [+ "removalpassword"]
//
// A caller that is not the super-user may delete a record whose document is locked (a removal
// password, or "PayloadRemovalDisallowed") only with the document's removal password, or with the
// administrator right, which the agent asks the policy service about for the calling process
// itself. Inserting a record where one of the same identifier is filed for that user replaces
// it, and needs the same.
//   8  store "userdict" for "profileidentifier"/"userguid"   → status
//   9  the user dictionary of "profileidentifier"/"userguid" → "userdict"
//  10  whether "removalpassword" opens the record of          → status (0: it does)
//      "profileidentifier" ["PayloadUUID"] under "userguid"
#pragma once

#include <cstdint>
#include <string_view>

namespace qb::agent {

/// The two stores.
enum class StoreSelector : std::int32_t { Profiles = 0, Provisioning = 1 };

constexpr std::int32_t selectorNumber(StoreSelector selector) {
  return static_cast<std::int32_t>(selector);
}

enum StoreCommand : std::int32_t {
  kCommandRemoveStore = 1,
  kCommandRecordsWithIdentifier = 2,
  kCommandDeleteRecords = 4,
  kCommandRecordsForUser = 5,
  kCommandAllRecords = 6,
  kCommandInsert = 7,
  kCommandSetUserDictionary = 8,
  kCommandUserDictionary = 9,
  kCommandCheckRemovalPassword = 10,
};

/// True for the commands that answer with "profilesarray".
constexpr bool isListingCommand(std::int32_t command) {
  return command == kCommandRecordsWithIdentifier || command == kCommandRecordsForUser ||
         command == kCommandAllRecords;
}

/// Keys of the request and reply dictionaries.
namespace store_keys {
/// The profile's configuration profile dictionary.
inline constexpr std::string_view kProfile = "profile";
/// The user's name; in the provisioning store, the application identifier.
inline constexpr std::string_view kUserName = "username";
/// The GUID the record is filed under ("_computerlevel" for the device); in the provisioning
/// store, the application identifier.
inline constexpr std::string_view kUserGuid = "userguid";
inline constexpr std::string_view kProfileIdentifier = "profileidentifier";
/// The dictionary kept for one profile identifier and user.
inline constexpr std::string_view kUserDict = "userdict";
/// Boolean: include the device's records.
inline constexpr std::string_view kWantComputerProfiles = "wantcomputerprofiles";
/// The records of a listing; in a deletion, the dictionaries of the profiles to delete.
inline constexpr std::string_view kProfilesArray = "profilesarray";

// Fields of a record.
/// The store's own date of a record; in a deletion dictionary it narrows the match to the record
/// of that date, since two revisions of one document share identifier and UUID.
inline constexpr std::string_view kInstallationDate = "installationDate";
/// The user data of a record.
inline constexpr std::string_view kInternalData = "internalData";
/// User data: 1 while the installation of the record has not finished.
inline constexpr std::string_view kInstallPending = "_installPending";
/// User data a listing adds to a pending record whose installing process is gone: nobody will
/// finish that installation, and the next caller to meet it backs it out.
inline constexpr std::string_view kInstallAbandoned = "_installAbandoned";
/// Optional, in deletions and insertions: the removal password of the locked records they remove
/// or replace; in a password check, the guess to compare with the stored record (which keeps it
/// from ordinary callers).
inline constexpr std::string_view kRemovalPassword = "removalpassword";
inline constexpr std::string_view kPayloadUUID = "PayloadUUID";
}  // namespace store_keys

}  // namespace qb::agent
