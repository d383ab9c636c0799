/*
 * Lists the extensions installed for one user and finds the program an extension brings. The
 * listing opens the root, finds the user's home through the user directory, then passes each
 * folder that exists to a Lister. The Lister decodes the entries and appends both finds and
 * problems to one shared ExtensionListing, so a bad entry or folder costs only itself. Folders are
 * opened step by step from already opened ones; the path strings carried alongside serve for
 * messages and shell extension locations. The program search at the end works on plain paths
 * instead, placed under the root.
 */
#include "platform/extensions/ExtensionRegistry.h"

#include <quorbis/foundation/PlistCodec.h>

#include <memory>

#include "platform/base/FileSystemRoot.h"
#include "platform/base/ProcessContext.h"
#include "platform/directory/UserDirectory.h"
#include "platform/fs/SafeFolder.h"

namespace qb::platform {
namespace {

// These four have no leading slash because they are opened relative to a folder: the system ones
// from the root, the user ones from the home.
constexpr std::string_view kSystemDescriptors = "usr/share/quorbis/extensions";
constexpr std::string_view kUserDescriptors = ".local/share/quorbis/extensions";
constexpr std::string_view kSystemShellExtensions = "usr/share/gnome-shell/extensions";
constexpr std::string_view kUserShellExtensions = ".local/share/gnome-shell/extensions";
// Applies to plist descriptors and to "metadata.json" alike.
constexpr std::size_t kMaxDescriptorBytes = 256 * 1024;
// A machine with more extensions than this is not one we can judge quickly; the rest are left out.
constexpr std::size_t kMaxEntriesPerFolder = 10000;

// An absent key gives null and leaves `bad` alone; a value of another kind sets it. The flag is
// never cleared here, so a caller can read several keys and test once. The pointer refers into `d`
// and must not outlive it.
const std::string* stringIfPresent(const plist::Dictionary& d, std::string_view key, bool& bad) {
  const plist::Value* v = d.find(key);
  if (v == nullptr) return nullptr;
  if (!v->isString()) bad = true;
  return v->asString();
}

// The home folder as a path below the root, when it is an absolute path of plain names.
std::optional<std::string> homeBelowRoot(const std::string& home) {
  // Empty parts are dropped, so "/home//ann/" becomes "home/ann". A part that is not a plain name
  // rejects the whole path, and "/" alone gives none because nothing is left below the root.
  if (home.empty() || home.front() != '/') return std::nullopt;
  std::string relative;
  std::size_t pos = 1;
  while (pos <= home.size()) {
    std::size_t slash = home.find('/', pos);
    if (slash == std::string::npos) slash = home.size();
    const std::string_view part(home.data() + pos, slash - pos);
    if (!part.empty()) {
      if (!fs::isPlainName(part)) return std::nullopt;
      if (!relative.empty()) relative += '/';
      relative += part;
    }
    pos = slash + 1;
  }
  if (relative.empty()) return std::nullopt;
  return relative;
}

// Collects into a listing owned by the caller, which must outlive it. Its methods report failures
// as problems instead of returning them, so the caller simply moves on to the next folder.
class Lister {
 public:
  explicit Lister(ExtensionListing& listing) : listing_(listing) {}

  void problem(const std::string& path, std::string_view why) {
    listing_.problems.push_back(path + ": " + std::string(why));
  }

  // `folder` opened, or none (a missing folder silently).
  std::optional<fs::SafeFolder> open(const fs::SafeFolder& from, std::string_view relative,
                                     const std::optional<fs::FolderOwner>& owner,
                                     const std::string& shown) {
    // With an owner the folder is opened on that user's behalf; without one the plain open
    // applies. `shown` is used only in the problem text.
    auto folder = owner ? from.openFolderFor(*owner, relative, fs::Missing::Fail, 0)
                        : from.openFolder(relative, fs::Missing::Fail);
    if (folder) return std::move(*folder);
    if (folder.error() != std::errc::no_such_file_or_directory) {
      problem(shown, folder.error().message());
    }
    return std::nullopt;
  }

  void descriptors(const fs::SafeFolder& folder, const std::string& shown) {
    auto names = folder.regularFiles();
    if (!names) return problem(shown, names.error().message());
    std::size_t count = 0;
    for (const std::string& name : *names) {
      // At least seven characters, so that something stands before the six of ".plist"; a file
      // named just ".plist" is skipped. Other names are passed over without a problem and do not
      // count towards the limit.
      if (name.size() < 7 || name.compare(name.size() - 6, 6, ".plist") != 0) continue;
      if (++count > kMaxEntriesPerFolder) break;
      const std::string path = shown + "/" + name;
      auto bytes = folder.readProtectedFile(name, kMaxDescriptorBytes);
      // Two layers: an error means the read failed, while success without content means the file
      // disappeared after the folder was listed.
      if (!bytes || !*bytes) {
        problem(path, bytes ? "gone" : bytes.error().message());
        continue;
      }
      std::optional<InstalledExtension> extension = decodeExtensionDescriptor(**bytes);
      if (!extension) {
        problem(path, "not an extension descriptor");
        continue;
      }
      listing_.extensions.push_back(std::move(*extension));
    }
  }

  // Each subfolder is one candidate. Unlike in descriptors(), every subfolder counts towards the
  // limit, even one that turns out to hold no "metadata.json".
  void shellExtensions(const fs::SafeFolder& folder, const std::string& shown) {
    auto names = folder.subfolders();
    if (!names) return problem(shown, names.error().message());
    std::size_t count = 0;
    for (const std::string& name : *names) {
      if (++count > kMaxEntriesPerFolder) break;
      const std::string location = shown + "/" + name;
      auto extensionFolder = folder.openFolder(name, fs::Missing::Fail);
      if (!extensionFolder) {
        problem(location, extensionFolder.error().message());
        continue;
      }
      auto bytes = extensionFolder->readProtectedFile("metadata.json", kMaxDescriptorBytes);
      if (!bytes) {
        problem(location + "/metadata.json", bytes.error().message());
        continue;
      }
      if (!*bytes) continue;  // not an extension
      // The metadata does not say where it lies, so the folder's path is passed in as the
      // location.
      std::optional<InstalledExtension> extension = decodeShellExtensionMetadata(**bytes, location);
      if (!extension) {
        problem(location + "/metadata.json", "not extension metadata");
        continue;
      }
      listing_.extensions.push_back(std::move(*extension));
    }
  }

 private:
  ExtensionListing& listing_;
};

}  // namespace

std::optional<InstalledExtension> decodeExtensionDescriptor(std::span<const std::uint8_t> bytes) {
  auto value = plist::read(bytes);
  if (!value || !value->isDictionary()) return std::nullopt;
  // `d` and the string pointers below refer into `value`; the strings are copied into the result
  // before it goes away.
  const plist::Dictionary& d = *value->asDictionary();
  bool bad = false;
  const std::string* identifier = stringIfPresent(d, "Identifier", bad);
  const std::string* first = stringIfPresent(d, "FirstRegisteredIdentifier", bad);
  const std::string* name = stringIfPresent(d, "DisplayName", bad);
  const std::string* point = stringIfPresent(d, "ExtensionPoint", bad);
  const std::string* location = stringIfPresent(d, "Location", bad);
  // One test covers all five keys: a wrong kind in an optional key rejects the descriptor just as
  // a missing identifier does.
  if (bad || identifier == nullptr || identifier->empty()) return std::nullopt;
  InstalledExtension extension;
  extension.identifier = *identifier;
  if (first != nullptr) extension.firstRegisteredIdentifier = *first;
  if (name != nullptr) extension.displayName = *name;
  // An empty extension point is treated as absent, whereas an empty "FirstRegisteredIdentifier" is
  // kept as a set but empty string.
  if (point != nullptr && !point->empty()) {
    extension.attributes.set(kExtensionPointAttribute, *point);
  }
  if (location != nullptr) extension.location = *location;
  return extension;
}

ExtensionListing FolderExtensionRegistry::installedExtensions(uid_t uid) const {
  ExtensionListing listing;
  Lister lister(listing);
  auto root = fs::SafeFolder::openTrusted(fileSystemRoot());
  // Everything else is opened from this folder, so a failure here ends the listing with this
  // single problem.
  if (!root) {
    lister.problem("/", root.error().message());
    return listing;
  }
  // The user's folders are the user's: what they hold counts for that user alone.
  std::optional<fs::SafeFolder> home;
  std::string homePath;
  // The first test is for a lookup that worked, the second for a user that was found. If either
  // fails, `home` stays empty and only the system's folders are listed.
  if (auto user = userDirectory().userWithUID(uid, DirectoryScope::Search); user && *user) {
    homePath = (*user)->homeDirectory;
    if (std::optional<std::string> relative = homeBelowRoot(homePath)) {
      // "home/ann" splits into parent "home" and name "ann". Only the last folder is opened with
      // the user as owner; those above it are opened without one, like the system's.
      const std::size_t slash = relative->rfind('/');
      const std::string parent = slash == std::string::npos ? "" : relative->substr(0, slash);
      const std::string name = slash == std::string::npos ? *relative : relative->substr(slash + 1);
      if (auto above = lister.open(*root, parent, std::nullopt, "/" + parent)) {
        home = lister.open(*above, name, fs::FolderOwner{(*user)->uid, (*user)->primaryGroup},
                           homePath);
      }
    }
  }
  // The four blocks run in the order the interface promises, since the Lister only appends.
  // Nothing is merged: an identifier found in two folders appears twice.
  const std::string system = "/" + std::string(kSystemDescriptors);
  if (auto folder = lister.open(*root, kSystemDescriptors, std::nullopt, system)) {
    lister.descriptors(*folder, system);
  }
  if (home) {
    const std::string user = homePath + "/" + std::string(kUserDescriptors);
    if (auto folder = lister.open(*home, kUserDescriptors, std::nullopt, user)) {
      lister.descriptors(*folder, user);
    }
  }
  const std::string systemShell = "/" + std::string(kSystemShellExtensions);
  if (auto folder = lister.open(*root, kSystemShellExtensions, std::nullopt, systemShell)) {
    lister.shellExtensions(*folder, systemShell);
  }
  if (home) {
    const std::string userShell = homePath + "/" + std::string(kUserShellExtensions);
    if (auto folder = lister.open(*home, kUserShellExtensions, std::nullopt, userShell)) {
      lister.shellExtensions(*folder, userShell);
    }
  }
  return listing;
}

const ExtensionRegistry& extensionRegistry() {
  return ProcessContext::process().service<const ExtensionRegistry>(
      [] { return std::make_unique<const FolderExtensionRegistry>(); });
}

}  // namespace qb::platform

#include <sys/stat.h>
#include <unistd.h>

namespace qb::platform {
namespace {

// Any one of the three execute bits is enough; this does not tell whether the calling process may
// run the file. stat follows links, so a link to such a file passes.
bool isExecutableFile(const std::string& systemPath) {
  struct stat st {};
  const std::string path = underRoot(systemPath);
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

// For a folder "/opt/demo/" the trailing slash is trimmed, the name is "demo" and the candidate is
// "/opt/demo/demo". The result is a system path without the root, so a caller that opens it must
// apply the root itself.
std::optional<std::string> executableOfExtension(const std::string& location) {
  if (location.empty() || location.front() != '/') return std::nullopt;
  if (isExecutableFile(location)) return location;
  std::string folder = location;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const std::string name = folder.substr(folder.rfind('/') + 1);
  // The name is empty when the location is "/", since the trimming loop keeps the last slash.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::string inside = folder + "/" + name;
  if (isExecutableFile(inside)) return inside;
  return std::nullopt;
}

}  // namespace qb::platform
