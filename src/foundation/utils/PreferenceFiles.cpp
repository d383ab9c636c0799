/*
 * Reads and writes preference dictionaries as property list files, in a home's preferences folder,
 * its ByHost folder, or the managed preferences folder with or without a user's subfolder. The
 * functions check the names they are given, build the path with joinPath and plistFileName under
 * the file system root, and hand over to readDictionary or writeDictionary. The managed writers
 * create their folder and try again when the first write fails. writeToFile stands apart: it takes
 * a whole path and a format from the caller and logs serialization errors itself.
 */
#include <quorbis/foundation/PreferenceFiles.h>

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#include "foundation/log/Log.h"
#include "platform/base/FileSystemRoot.h"
#include "platform/prefs/PreferenceStore.h"

namespace ZEVExtensions {
namespace {

using qb::plist::Dictionary;

// With this home the preferences folder becomes "/Library/Preferences", the machine-wide one.
constexpr std::string_view kDefaultHome = "/";
constexpr std::string_view kPreferencesFolder = "Library/Preferences";
constexpr std::string_view kByHostFolder = "ByHost";
constexpr std::string_view kManagedPreferences = "/Library/Managed Preferences";
// The owner may change the folder; everyone else may only list and enter it.
constexpr mode_t kManagedFolderMode = 0755;
constexpr uid_t kRootUser = 0;
constexpr gid_t kWheelGroup = 0;

// Joins as path components: exactly one "/" between the two.
std::string joinPath(std::string_view head, std::string_view tail) {
  // Stops at one character so that a head of "/" survives: "/" and "Library/Preferences" give
  // "/Library/Preferences", and "/a//" with "/b" gives "/a/b".
  while (head.size() > 1 && head.back() == '/') {
    head.remove_suffix(1);
  }
  while (!tail.empty() && tail.front() == '/') {
    tail.remove_prefix(1);
  }
  // With no head, the result is the tail without its leading slashes, so it is a relative path.
  if (head.empty()) {
    return std::string(tail);
  }
  std::string out(head);
  if (out.back() != '/') {
    out.push_back('/');
  }
  out.append(tail);
  return out;
}

// A name that becomes part of a file name: it must not reach into another folder.
bool isFileNamePart(std::string_view name) {
  // A slash would lead into another folder, and a zero byte would end the name early once the path
  // is used as a C string.
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// A name that becomes a folder of its own.
bool isFolderName(std::string_view name) {
  // "." and ".." are refused only for folders. As a file stem, ".." becomes the ordinary name
  // "...plist", but as a folder it would lead out of the managed preferences folder.
  return isFileNamePart(name) && name != "." && name != "..";
}

std::string plistFileName(std::string_view stem) { return std::string(stem) + ".plist"; }

std::string preferencesFolder(std::string_view homePath) {
  // The root is applied here, once; callers append to the result and must not pass it through
  // underRoot again.
  return qb::platform::underRoot(joinPath(homePath, kPreferencesFolder));
}

std::string managedFolder() { return qb::platform::underRoot(kManagedPreferences); }

std::optional<Dictionary> readDictionary(const std::string& file) {
  auto bytes = qb::platform::readFileContents(file);
  // There are two layers to test: the read itself may have failed, or it may have succeeded
  // without giving any contents. Both end as nullopt.
  if (!bytes || !*bytes) {
    return std::nullopt;
  }
  auto value = qb::plist::read(**bytes);
  // Bytes that do not parse and a root of another kind look the same to the caller as a missing
  // file, and nothing is logged.
  if (!value || !value->isDictionary()) {
    return std::nullopt;
  }
  return std::move(*value->asDictionary());
}

// The preference store's write of a domain's dictionary into a folder: XML, atomically.
bool writeDictionary(const Dictionary& dictionary, const std::string& file) {
  auto bytes = qb::plist::writeXml(PlistValue(dictionary));
  // Serialization is finished before the file is touched, so a dictionary that cannot be written
  // as XML leaves an existing file as it was.
  if (!bytes) {
    return false;
  }
  return qb::platform::writeFileContents(file, *bytes, qb::platform::WriteMode::Atomic).has_value();
}

std::string exceptionName(const std::exception& e) {
  int status = 0;
  // The demangler allocates its result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(typeid(e).name());
}

}  // namespace

std::optional<Dictionary> dictionaryWithPrefsFromDomain(std::string_view domain) {
  return dictionaryWithPrefsFromDomain(domain, kDefaultHome);
}

std::optional<Dictionary> dictionaryWithPrefsFromDomain(std::string_view domain,
                                                        std::string_view homePath) {
  if (!isFileNamePart(domain)) {
    return std::nullopt;
  }
  // For the home "/Users/a" and the domain "com.example.app", this reads
  // "/Users/a/Library/Preferences/com.example.app.plist" under the root.
  return readDictionary(joinPath(preferencesFolder(homePath), plistFileName(domain)));
}

std::optional<Dictionary> dictionaryWithPrefsFromDomain(
    std::string_view domain, std::string_view homePath,
    std::string_view ethernetAddressPathExtension) {
  if (!isFileNamePart(domain) || !isFileNamePart(ethernetAddressPathExtension)) {
    return std::nullopt;
  }
  const std::string folder = joinPath(preferencesFolder(homePath), kByHostFolder);
  // The domain and the extension are joined by a dot: "com.example.app" and "abc" give the file
  // "com.example.app.abc.plist" in ByHost. Both parts have been checked, so the stem holds no
  // slash.
  const std::string stem = std::string(domain) + "." + std::string(ethernetAddressPathExtension);
  return readDictionary(joinPath(folder, plistFileName(stem)));
}

std::optional<Dictionary> dictionaryWithManagedPrefsFromDomain(std::string_view domain) {
  if (!isFileNamePart(domain)) {
    return std::nullopt;
  }
  return readDictionary(joinPath(managedFolder(), plistFileName(domain)));
}

std::optional<Dictionary> dictionaryWithManagedPrefsFromDomain(std::string_view domain,
                                                               std::string_view userName) {
  // The user name becomes a folder of its own, so it has to pass the stricter check.
  if (!isFileNamePart(domain) || !isFolderName(userName)) {
    return std::nullopt;
  }
  const std::string folder = joinPath(managedFolder(), userName);
  return readDictionary(joinPath(folder, plistFileName(domain)));
}

bool writePrefsInDomain(const Dictionary& dictionary, std::string_view domain) {
  return writePrefsInDomain(dictionary, domain, kDefaultHome);
}

bool writePrefsInDomain(const Dictionary& dictionary, std::string_view domain,
                        std::string_view homePath) {
  const std::string folder = preferencesFolder(homePath);
  // A bad domain skips the write through the short circuit but still reaches the message below,
  // where the other writers return false without logging.
  const bool written = isFileNamePart(domain) &&
                       writeDictionary(dictionary, joinPath(folder, plistFileName(domain)));
  if (!written) {
    // A string_view need not end in a zero byte, which %s requires, so the domain is copied into a
    // string first.
    const std::string domainText(domain);
    qb::logMessage(
        qb::LogLevel::Error,
        "ZEVD.writePrefsInDomain _VXPreferencesWriteDomainDictionaryToPath(path=\"%s\",  "
        "domain=\"%s\") = FAIL! (Make sure path does not contain domain and that the "
        "path exists on your volume.  You may need to remove the local home if you "
        "continue to have this problem.)",
        folder.c_str(), domainText.c_str());
  }
  return written;
}

bool writePrefsInDomain(const Dictionary& dictionary, std::string_view domain,
                        std::string_view homePath, std::string_view ethernetAddressPathExtension) {
  if (!isFileNamePart(domain) || !isFileNamePart(ethernetAddressPathExtension)) {
    return false;
  }
  const std::string folder = joinPath(preferencesFolder(homePath), kByHostFolder);
  const std::string stem = std::string(domain) + "." + std::string(ethernetAddressPathExtension);
  // The ByHost folder is not created here, and a failure shows only in the return value.
  return writeDictionary(dictionary, joinPath(folder, plistFileName(stem)));
}

bool writeManagedPrefsInDomain(const Dictionary& dictionary, std::string_view domain) {
  if (!isFileNamePart(domain)) {
    return false;
  }
  const std::string folder = managedFolder();
  const std::string file = joinPath(folder, plistFileName(domain));
  // The usual case, an existing folder, is done after this one write, and the folder's mode and
  // owner are left alone.
  if (writeDictionary(dictionary, file)) {
    return true;
  }
  // Most likely the folder is missing: make it, then try once more. Whether making it worked does
  // not matter, the second write tells.
  (void)qb::platform::createDirectory(folder, kManagedFolderMode, kRootUser, kWheelGroup,
                                      qb::platform::CreateParents::No);
  return writeDictionary(dictionary, file);
}

bool writeManagedPrefsInDomain(const Dictionary& dictionary, std::string_view domain,
                               std::string_view userName) {
  if (!isFileNamePart(domain) || !isFolderName(userName)) {
    return false;
  }
  // This folder lies one level below the managed folder, and either of the two may be missing.
  // That is why the retry below asks for parents too, while the overload without a user does not.
  const std::string folder = joinPath(managedFolder(), userName);
  const std::string file = joinPath(folder, plistFileName(domain));
  if (writeDictionary(dictionary, file)) {
    return true;
  }
  (void)qb::platform::createDirectory(folder, kManagedFolderMode, kRootUser, kWheelGroup,
                                      qb::platform::CreateParents::Yes);
  // The result of this second write is the answer; a failure to create the folder shows up here as
  // a failed write.
  return writeDictionary(dictionary, file);
}

bool writeToFile(const Dictionary& dictionary, std::string_view path, qb::plist::Format format,
                 Atomically atomically) {
  // Starts out as an error so that the result can be declared outside the try block and examined
  // after it.
  qb::plist::WriteResult bytes = qb::Unexpected(qb::plist::CodecError{});
  try {
    bytes = qb::plist::write(PlistValue(dictionary), format);
  } catch (const std::exception& e) {
    const std::string name = exceptionName(e);
    qb::logMessage(qb::LogLevel::Failure,
                   "[HXDictionary -writeToFile]: [HXPropertyListSerialization "
                   "dataFromPropertyList:] raised exception \"%s\" because \"%s\"",
                   name.c_str(), e.what());
    return false;
  }
  // Reached when the writer returned an error instead of throwing; both cases are logged, with
  // different wording.
  if (!bytes) {
    const std::string reason = bytes.error().description();
    qb::logMessage(qb::LogLevel::Failure,
                   "[HXDictionary -writeToFile]: [HXPropertyListSerialization "
                   "dataFromPropertyList:]: returned \"%s\"",
                   reason.c_str());
    return false;
  }
  const auto mode = atomically == Atomically::Yes ? qb::platform::WriteMode::Atomic
                                                  : qb::platform::WriteMode::InPlace;
  // The path is resolved under the root here, so callers pass it without a root prefix. A failed
  // write returns false with no message, unlike the serialization errors above.
  return qb::platform::writeFileContents(qb::platform::underRoot(path), *bytes, mode).has_value();
}

}  // namespace ZEVExtensions
