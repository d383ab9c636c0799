/*
 * Stores account records in one property list file per user, in a folder below the user's home. A
 * GUID is resolved to a directory record, the record's home path is checked and then opened step
 * by step from the file-system root. The file maps an account type to an array of entries, which
 * are found by payload ID. To add or remove an entry, the array of one type is read, changed in
 * memory and handed to writeUserAccountArrayData, which reads the file again and replaces just
 * that array.
 */
#include <quorbis/foundation/JXErrorCodes.h>
#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/profile/QBProfile.h>
#include <quorbis/settings/QBProfileUserAccounts.h>

#include <ctime>
#include <string>
#include <vector>

#include "foundation/log/Log.h"
#include "platform/base/FileSystemRoot.h"
#include "platform/directory/UserDirectory.h"
#include "platform/fs/SafeFolder.h"
#include "settings/accounts/UserAccountFile.h"
#include "settings/identification/IdentifierCase.h"

using qb::LogLevel;
using qb::logMessage;
using qb::plist::Array;
using qb::plist::Dictionary;
using qb::plist::Value;
namespace fs = qb::platform::fs;

namespace qb::settings {
namespace {

// Relative and without outer slashes, since it is both opened below the home folder and appended
// to the home path as text.
constexpr std::string_view kFolderInHome = ".local/share/Quorbis";
// An account file is a few entries per account; anything near this is not ours.
constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;

// For "/home/users/ann" the parent is "home/users" and the name is "ann". They are kept apart
// because openAccountsFolder opens the home itself with the user as owner, unlike the folders
// above it.
struct HomeParts {
  std::string parent;  // relative to the root, "" for a home at the top
  std::string name;
};

// The home folder as components below the root. A home that is not an absolute path of plain
// names (no "..", no ".") has no account file: following it could lead outside the home.
std::optional<HomeParts> homeParts(std::string_view home) {
  if (home.empty() || home.front() != '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t pos = 1;
  // The bound includes the size because pos lands there after a trailing slash; the part is then
  // empty and skipped. Doubled slashes are skipped the same way, so "//home/ann/" is read like
  // "/home/ann".
  while (pos <= home.size()) {
    std::size_t slash = home.find('/', pos);
    if (slash == std::string_view::npos) slash = home.size();
    std::string_view part = home.substr(pos, slash - pos);
    if (!part.empty()) {
      if (!fs::isPlainName(part)) return std::nullopt;
      parts.emplace_back(part);
    }
    pos = slash + 1;
  }
  // A home of "/" has no last component to open as the user's folder, so it is refused too.
  if (parts.empty()) return std::nullopt;
  HomeParts result;
  result.name = parts.back();
  parts.pop_back();
  for (const std::string& part : parts) {
    if (!result.parent.empty()) result.parent += '/';
    result.parent += part;
  }
  return result;
}

}  // namespace

// Callers get one answer for a failed lookup, a lookup without a match and an empty GUID: no
// record. The empty GUID is settled here without asking the directory.
std::optional<platform::UserRecord> userForGUID(std::string_view userGUID) {
  const std::string guid(userGUID);
  logMessage(LogLevel::Debug, "userInfoFromGUID userGUID = %s", guid.c_str());
  auto found = userGUID.empty() ? platform::UserDirectory::UserLookup(std::nullopt)
                                : platform::userDirectory().userWithGeneratedUID(
                                      userGUID, platform::DirectoryScope::Search);
  if (!found || !*found) {
    logMessage(LogLevel::Failure, "userInfoFromGUID returned no user record");
    return std::nullopt;
  }
  return **found;
}

// Only builds text and opens nothing; homeParts serves as a test, so that no path is given for a
// home openAccountsFolder would refuse. "/home/ann" gives "/home/ann/.local/share/Quorbis/". The
// closing slash is needed, as prefsFileLocationFromGUID appends the file name directly.
std::optional<std::string> accountsFolderPath(const platform::UserRecord& user) {
  if (!homeParts(user.homeDirectory)) return std::nullopt;
  std::string folder = user.homeDirectory;
  // back() needs a string that is not empty, which the homeParts test has ensured.
  if (folder.back() != '/') folder += '/';
  folder += kFolderInHome;
  folder += '/';
  return folder;
}

// Each folder is opened from the one before it, and the first error ends the walk. The missing
// argument applies only to the last step: the home and the folders above it must already exist,
// even with Missing::Create.
Expected<fs::SafeFolder, std::error_code> openAccountsFolder(const platform::UserRecord& user,
                                                             fs::Missing missing) {
  const std::optional<HomeParts> home = homeParts(user.homeDirectory);
  if (!home) return Unexpected(std::make_error_code(std::errc::invalid_argument));
  auto root = fs::SafeFolder::openTrusted(platform::fileSystemRoot());
  if (!root) return Unexpected(root.error());
  // The folders above the home are the system's; from the home down they are the user's, and
  // what is made there is given to the user.
  auto parent = root->openFolder(home->parent, fs::Missing::Fail);
  if (!parent) return Unexpected(parent.error());
  const fs::FolderOwner owner{user.uid, user.primaryGroup};
  auto homeFolder = parent->openFolderFor(owner, home->name, fs::Missing::Fail, 0700);
  if (!homeFolder) return Unexpected(homeFolder.error());
  return homeFolder->openFolder(kFolderInHome, missing, 0700);
}

// There are three outcomes: the dictionary, an empty optional when nothing is stored yet, and an
// error. writeUserAccountArrayData depends on the difference, because it starts a new file on the
// empty optional but writes nothing on an error.
Expected<std::optional<Dictionary>, std::error_code> readAccountsFile(
    const platform::UserRecord& user) {
  auto folder = openAccountsFolder(user, fs::Missing::Fail);
  if (!folder) {
    // A folder that does not exist means no stored accounts. Other errors, such as the
    // invalid_argument for a refused home path, stay errors.
    if (folder.error() == std::errc::no_such_file_or_directory) {
      return std::optional<Dictionary>();
    }
    return Unexpected(folder.error());
  }
  auto bytes = folder->readFile(kAccountsFileName, kMaxFileBytes);
  if (!bytes) return Unexpected(bytes.error());
  if (!*bytes) return std::optional<Dictionary>();
  auto value = plist::read(**bytes);
  // A file that parses but has no dictionary at the top is treated like one that does not parse,
  // which also keeps it from being overwritten.
  if (!value || !value->isDictionary()) {
    return Unexpected(std::make_error_code(std::errc::bad_message));
  }
  return std::optional<Dictionary>(std::move(*value->asDictionary()));
}

}  // namespace qb::settings

using qb::settings::sameIgnoringCase;

namespace {

// The entry's "PayloadID" when it is a string.
const std::string* payloadIDOf(const Value& entry) {
  const Dictionary* dictionary = entry.asDictionary();
  return dictionary != nullptr ? dictionary->getString("PayloadID") : nullptr;
}

// Returns the first match, or end(). Entries without a string "PayloadID" are skipped, so a hit is
// known to be a dictionary; readUserAccountPayloadData relies on this when it dereferences
// asDictionary().
Array::iterator findEntry(Array& entries, std::string_view payloadID) {
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    const std::string* id = payloadIDOf(*it);
    if (id != nullptr && sameIgnoringCase(*id, payloadID)) return it;
  }
  return entries.end();
}

// Now in the platform's default description of a date: "2026-12-25 22:04:05 +0000".
std::string dateDescription() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[64];
  // gmtime_r yields UTC, which is why the offset can be fixed text. The result has 25 characters,
  // so it fits the buffer with its terminator.
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
  return text;
}

}  // namespace

// The keys set here are the ones read back elsewhere: findEntry compares "PayloadID", and
// readUserAccountPayloadData returns "AccountInfo".
Dictionary QBProfileUserAccountUtilties::createAccountInfoDict(std::string_view payloadID,
                                                               const Value& accountInfo) {
  Dictionary entry;
  entry.set("PayloadID", std::string(payloadID));
  entry.set("AccountInfo", accountInfo);
  entry.set("LastChangeDate", dateDescription());
  return entry;
}

// Returns the folder, not the file, and tries to create it on the way. If that fails, the failure
// is logged and the path is returned all the same, so a result does not prove that the folder
// exists. The computer level is turned away before any user lookup.
std::optional<std::string> QBProfileUserAccountUtilties::pathToUserAccountsFile(
    std::string_view userGUID) {
  if (userGUID == kQBComputerLevel) return std::nullopt;
  const std::optional<qb::platform::UserRecord> user = qb::settings::userForGUID(userGUID);
  if (!user) return std::nullopt;
  const std::optional<std::string> folder = qb::settings::accountsFolderPath(*user);
  if (!folder) return std::nullopt;
  const std::string guid(userGUID);
  logMessage(LogLevel::Debug, "pathToUserAccountsFile config path = %s, userGUID = %s",
             folder->c_str(), guid.c_str());
  auto made = qb::settings::openAccountsFolder(*user, fs::Missing::Create);
  if (!made) {
    logMessage(LogLevel::Failure, "pathToUserAccountsFile failed to create folder: %d (%s)",
               made.error().value(), made.error().message().c_str());
  }
  return folder;
}

// Asking for the location also tries to create the folder, through pathToUserAccountsFile.
std::optional<std::string> QBProfileUserAccountUtilties::prefsFileLocationFromGUID(
    std::string_view userGUID) {
  std::optional<std::string> folder = pathToUserAccountsFile(userGUID);
  if (!folder) return std::nullopt;
  return *folder + std::string(qb::settings::kAccountsFileName);
}

// The outputs are written only on success, and a caller may pass null for one it does not need.
bool QBProfileUserAccountUtilties::userInfoFromGUID(std::string_view userGUID,
                                                    std::string* outUserName,
                                                    std::uint32_t* outUserUID) {
  const std::optional<qb::platform::UserRecord> user = qb::settings::userForGUID(userGUID);
  if (!user) return false;
  if (outUserName != nullptr) *outUserName = user->shortName;
  if (outUserUID != nullptr) *outUserUID = user->uid;
  return true;
}

std::optional<Array> QBProfileUserAccountUtilties::readUserAccountArrayData(
    std::string_view accountType, std::string_view userGUID) {
  // The path itself is not used. The call checks that the GUID leads to a user with an acceptable
  // home, and it turns the computer level away; it also tries to create the folder, although this
  // is a read.
  if (!prefsFileLocationFromGUID(userGUID)) {
    logMessage(LogLevel::Debug, "readUserAccountArrayData user home file could not be located");
    return std::nullopt;
  }
  const std::optional<qb::platform::UserRecord> user = qb::settings::userForGUID(userGUID);
  if (!user) return std::nullopt;
  auto file = qb::settings::readAccountsFile(*user);
  // An unreadable file and an absent one look the same to the caller from here on.
  if (!file || !*file) return std::nullopt;
  const Value* entries = (*file)->find(accountType);
  if (entries == nullptr) return std::nullopt;
  if (!entries->isArray()) {
    const std::string type(accountType);
    auto text = qb::plist::writeXml(*entries);
    const std::string contents = text ? std::string(text->begin(), text->end()) : std::string();
    logMessage(LogLevel::Failure, "readUserAccountArrayData data for %s is not the right class; contents = \n%s",
               type.c_str(), contents.c_str());
    return std::nullopt;
  }
  return *entries->asArray();
}

// Replaces the whole array of one account type and carries the other types over from the file as
// just read. The error slot is filled only for failures after the path was found; without a path
// the result is false and the slot is untouched.
bool QBProfileUserAccountUtilties::writeUserAccountArrayData(const Array& entries,
                                                             std::string_view accountType,
                                                             std::string_view userGUID,
                                                             std::optional<JXError>* error) {
  const std::optional<std::string> path = prefsFileLocationFromGUID(userGUID);
  if (!path) {
    logMessage(LogLevel::Debug, "writeUserAccountArrayData user home file could not be located");
    return false;
  }
  bool written = false;
  if (const std::optional<qb::platform::UserRecord> user = qb::settings::userForGUID(userGUID)) {
    // A file that is there but cannot be read is not replaced: the other accounts' records in it
    // would be lost.
    auto file = qb::settings::readAccountsFile(*user);
    if (file) {
      Dictionary contents = *file ? std::move(**file) : Dictionary();
      contents.set(accountType, entries);
      auto bytes = qb::plist::writeXml(Value(std::move(contents)));
      auto folder = qb::settings::openAccountsFolder(*user, fs::Missing::Create);
      // The order of the operands matters: bytes and folder are dereferenced only once both are
      // known to hold a value.
      written = bytes && folder &&
                folder->writeFileAtomically(qb::settings::kAccountsFileName, *bytes, 0600)
                    .has_value();
    }
  }
  logMessage(LogLevel::Debug, "writeUserAccountArrayData data write to %s = %s", path->c_str(),
             written ? "SUCCESS" : "FAIL");
  if (!written) {
    Dictionary info;
    info.set(JXLocalizedDescriptionKey, "Unable to write to user account file");
    qb::setError(error, JXError(std::string(qb::kHXOSStatusErrorDomain), -36, std::move(info)));
  }
  return written;
}

// The payload ID is used only to find the old entry. The new entry must carry the same "PayloadID"
// itself, or later lookups will not find it.
bool QBProfileUserAccountUtilties::addUserAccountData(const Dictionary* entry,
                                                      std::string_view payloadID,
                                                      std::string_view accountType,
                                                      std::string_view userGUID,
                                                      std::optional<JXError>* error) {
  const std::string guid(userGUID);
  logMessage(LogLevel::Debug, "addUserAccountData for user %s", guid.c_str());
  if (entry == nullptr || entry->empty()) {
    logMessage(LogLevel::Failure, "addUserAccountData account info is empty");
    return false;
  }
  Array entries = readUserAccountArrayData(accountType, userGUID).value_or(Array());
  // The old entry is erased and the new one appended, so a replaced entry moves to the end:
  // replacing A in [A, B] gives [B, A].
  if (auto it = findEntry(entries, payloadID); it != entries.end()) entries.erase(it);
  entries.emplace_back(*entry);
  return writeUserAccountArrayData(entries, accountType, userGUID, error);
}

// Finding nothing to remove counts as success and leaves the file unwritten; that includes an
// unknown user and a file that could not be read. False comes only from a failed write.
bool QBProfileUserAccountUtilties::removeUserAccountPayloadData(std::string_view payloadID,
                                                                std::string_view accountType,
                                                                std::string_view userGUID) {
  const std::string guid(userGUID);
  logMessage(LogLevel::Debug, "removeUserAccountPayloadData for %s", guid.c_str());
  std::optional<Array> entries = readUserAccountArrayData(accountType, userGUID);
  if (!entries) return true;
  auto it = findEntry(*entries, payloadID);
  if (it == entries->end()) return true;
  // Removing the last entry leaves an empty array under the account type, not a missing key.
  entries->erase(it);
  return writeUserAccountArrayData(*entries, accountType, userGUID);
}

std::optional<Value> QBProfileUserAccountUtilties::readUserAccountPayloadData(
    std::string_view payloadID, std::string_view accountType, std::string_view userGUID) {
  // This only logs. The empty GUID then finds no user further down, so the result is still
  // nullopt.
  if (userGUID.empty()) {
    logMessage(LogLevel::Failure, "readUserAccountPayloadData user GUID has not been set");
  }
  std::optional<Array> entries = readUserAccountArrayData(accountType, userGUID);
  if (!entries) return std::nullopt;
  auto it = findEntry(*entries, payloadID);
  if (it == entries->end()) return std::nullopt;
  const Value* info = it->asDictionary()->find("AccountInfo");
  if (info == nullptr) return std::nullopt;
  // info points into the local array, so the value has to be copied out.
  return *info;
}
