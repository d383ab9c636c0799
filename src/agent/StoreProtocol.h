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
/// Optional, in deletions and insertions: the removal password of the locked records they remove
/// or replace.
inline constexpr std::string_view kRemovalPassword = "removalpassword";
}  // namespace store_keys

}  // namespace qb::agent
