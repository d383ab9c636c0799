/*
 * Keeps the account info of a profile's payloads in two places: the profile's own user data and
 * the accounts file in the assigned user's home. addAccountInfo writes the profile first and then
 * the file, while removeAccountInfo changes only the file. getAccountInfoForAccountType asks the
 * file first and falls back to the profile, whereas the existence checks look at the file alone.
 * The variants for several account types try them in order and stop at the first hit.
 */
#include <quorbis/manager/QBProfileManager.h>
#include <quorbis/profile/QBProfile.h>
#include <quorbis/settings/QBProfileUserAccounts.h>

#include <string>

#include "foundation/log/Log.h"
#include "settings/identification/IdentifierCase.h"

using qb::LogLevel;
using qb::logMessage;
using qb::plist::Array;
using qb::plist::Dictionary;
using qb::plist::Value;

namespace {

constexpr std::string_view kProfileAccountsKey = "ProfileAccounts";

// Without an assigned user this is an empty GUID. The file helpers find no user for it, so reads
// come back empty and writes report false.
std::string assignedGUID(const QBProfile& profile) {
  return profile.assignedUserGUID().value_or(std::string());
}

}  // namespace

// The result speaks for the user's file only. By the time it is known, the record has been set in
// the profile and the flush has been called, so false does not mean that nothing was stored.
bool QBProfileUserAccounts::addAccountInfo(QBProfile& profile, const Value& accountInfo,
                                           std::string_view payloadID,
                                           std::string_view accountType) {
  logMessage(LogLevel::Debug, "QBProfile.addAccountInfo");
  // A missing user does not stop the call: the record still goes into the profile, and only the
  // file part fails.
  if (!profile.assignedUserGUID()) {
    logMessage(LogLevel::Failure, "QBProfile.addAccountInfo user GUID has not been set up");
  }
  // The stored dictionary is copied, changed and set back as a whole, which keeps the other
  // account types. A stored value that is not a dictionary is replaced by a new one.
  const std::optional<Value> stored = profile.userDataForKey(kProfileAccountsKey);
  Dictionary accounts =
      (stored && stored->isDictionary()) ? *stored->asDictionary() : Dictionary();
  Array entries;
  if (const Value* existing = accounts.find(accountType); existing && existing->isArray()) {
    entries = *existing->asArray();
    // This lookup asks the user's file before the profile, so the message can also appear for a
    // record found only in the file. The outcome affects nothing but the log.
    if (getAccountInfoForAccountType(profile, accountType, payloadID)) {
      const std::string id(payloadID), type(accountType);
      logMessage(LogLevel::Failure,
                 "QBProfile.addAccountInfo Found existing account record in profile for payload "
                 "%s (%s)",
                 id.c_str(), type.c_str());
    }
  }
  const Dictionary entry = QBProfileUserAccountUtilties::createAccountInfoDict(payloadID, accountInfo);
  // The entry is copied in, because the same record, with the same date, is written to the user's
  // file below.
  entries.emplace_back(entry);
  accounts.set(accountType, std::move(entries));
  profile.setUserData(Value(std::move(accounts)), kProfileAccountsKey);
  const std::string guid = assignedGUID(profile);
  QBProfileManager::sharedProfileManager()->flushProfileUserData(profile, guid);
  return QBProfileUserAccountUtilties::addUserAccountData(&entry, payloadID, accountType, guid);
}

// The unnamed value is ignored: payload ID and account type alone select the entry. The profile is
// const here and keeps its own copy, which getAccountInfoForAccountType can still return
// afterwards.
bool QBProfileUserAccounts::removeAccountInfo(const QBProfile& profile, const Value*,
                                              std::string_view payloadID,
                                              std::string_view accountType) {
  logMessage(LogLevel::Debug, "QBProfile.removeAccountInfo");
  if (!profile.assignedUserGUID()) {
    logMessage(LogLevel::Failure, "QBProfile.removeAccountInfo user GUID has not been set up");
  }
  return QBProfileUserAccountUtilties::removeUserAccountPayloadData(payloadID, accountType,
                                                                    assignedGUID(profile));
}

std::optional<Value> QBProfileUserAccounts::getAccountInfoForAccountType(
    const QBProfile& profile, std::string_view accountType, std::string_view payloadID) {
  logMessage(LogLevel::Debug, "QBProfile.getAccountInfoForAccountType");
  if (!profile.assignedUserGUID()) {
    logMessage(LogLevel::Failure,
               "QBProfile.getAccountInfoForAccountType user GUID has not been set up");
  }
  // The file wins over the profile's copy, even where the two differ.
  if (std::optional<Value> info = QBProfileUserAccountUtilties::readUserAccountPayloadData(
          payloadID, accountType, assignedGUID(profile))) {
    return info;
  }
  const std::optional<Value> stored = profile.userDataForKey(kProfileAccountsKey);
  if (!stored) return std::nullopt;
  const Dictionary* accounts = stored->asDictionary();
  const Value* entries = accounts != nullptr ? accounts->find(accountType) : nullptr;
  // An account type that the profile simply does not have ends here too, with the same message as
  // a value of the wrong class.
  if (entries == nullptr || !entries->isArray()) {
    logMessage(LogLevel::Failure, "QBProfile.getAccountInfoForAccountType payload info is wrong class");
    return std::nullopt;
  }
  for (const Value& entry : *entries->asArray()) {
    const Dictionary* dictionary = entry.asDictionary();
    const std::string* id = dictionary != nullptr ? dictionary->getString("PayloadID") : nullptr;
    // One malformed entry is skipped and does not end the search.
    if (id == nullptr) {
      logMessage(LogLevel::Failure, "QBProfile.getAccountInfoForAccountType payload ID is wrong class");
      continue;
    }
    if (!qb::settings::sameIgnoringCase(*id, payloadID)) continue;
    const Value* info = dictionary->find("AccountInfo");
    // The first entry with a matching ID decides: if it lacks "AccountInfo", later entries are not
    // tried.
    if (info == nullptr) return std::nullopt;
    logMessage(LogLevel::Debug,
               "QBProfile.getAccountInfoForAccountType found info in profile even though it was "
               "missing in user preference file");
    return *info;
  }
  return std::nullopt;
}

// The order of the types is their priority. File and profile are both asked for one type before
// the next is tried, so a profile copy of the first type beats a file record of the second.
std::optional<Value> QBProfileUserAccounts::getAccountInfoForAccountTypes(
    const QBProfile& profile, const Array& accountTypes, std::string_view payloadID) {
  for (const Value& type : accountTypes) {
    const std::string* name = type.asString();
    if (name == nullptr || name->empty()) continue;
    if (std::optional<Value> info = getAccountInfoForAccountType(profile, *name, payloadID)) {
      return info;
    }
  }
  return std::nullopt;
}

// An entry that is there but has no "AccountInfo" counts as not found, because the test is whether
// its info can be read.
bool QBProfileUserAccounts::accountExistsInUserHome(std::string_view accountType,
                                                    std::string_view payloadID,
                                                    std::string_view userGUID) {
  const bool found =
      QBProfileUserAccountUtilties::readUserAccountPayloadData(payloadID, accountType, userGUID)
          .has_value();
  const std::string guid(userGUID);
  logMessage(LogLevel::Debug, "QBProfile.accountExistsInUserHome userGUID: %s returning %s",
             guid.c_str(), found ? "FOUND" : "NOT FOUND");
  return found;
}

// Elements that are not strings, or are empty, are passed over, so a list without a usable name
// gives false.
bool QBProfileUserAccounts::accountExistsInUserHomeForAccountTypes(const Array& accountTypes,
                                                                   std::string_view payloadID,
                                                                   std::string_view userGUID) {
  for (const Value& type : accountTypes) {
    const std::string* name = type.asString();
    if (name == nullptr || name->empty()) continue;
    if (accountExistsInUserHome(*name, payloadID, userGUID)) return true;
  }
  return false;
}
