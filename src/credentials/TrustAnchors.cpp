// Root certificates of installed profiles, placed where the machine trusts them: the system CA
// store (with its refresh command) and this library's profile-signature anchors for the device,
// the user's own trust folder for a user.
#include <quorbis/credentials/KeychainImport.h>
#include <quorbis/foundation/JXErrorCodes.h>
#include <quorbis/foundation/ProcessSpawn.h>
#include <quorbis/profile/QBProfile.h>

#include <algorithm>
#include <cctype>

#include "foundation/log/Log.h"
#include "platform/base/FileSystemRoot.h"
#include "platform/base/ProcessContext.h"
#include "platform/directory/UserDirectory.h"
#include "platform/fs/SafeFolder.h"
#include "platform/keychain/Keychain.h"
#include "platform/keychain/KeychainSettings.h"

namespace {

using namespace qb;
namespace fs = qb::platform::fs;
namespace keychain = qb::platform::keychain;

// These folder names carry no leading slash because they are opened beneath the root folder; the
// error messages put the slash back in front.
constexpr std::string_view kSystemStoreFolder = "usr/local/share/ca-certificates/quorbis";
constexpr std::string_view kAnchorFolder = "etc/quorbis/anchors";
constexpr std::string_view kUserTrustFolder = "etc/quorbis/user-trust";
// Used when the keychain settings hold no TrustRefreshCommand.
constexpr std::string_view kDefaultRefreshCommand = "/usr/sbin/update-ca-certificates";

JXError anchorError(const std::string& description) {
  return JXError::JXErrorWithDomain(kConfigProfilePluginDomain,
                                    kProfilePluginErrorDomain_CertificateImportError, description,
                                    std::nullopt);
}

// A payload UUID becomes a file name: only letters, digits and dashes, so it cannot name another
// folder.
bool isFileStem(std::string_view uuid) {
  // The length limit covers the stem alone; the extension is added later. A dot is refused too, so
  // "../x" fails on its first character. The cast matters because std::isalnum is undefined for a
  // negative char, which a byte above 127 can be.
  return !uuid.empty() && uuid.size() <= 128 && std::all_of(uuid.begin(), uuid.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
  });
}

struct AnchorPlace {
  std::string folder;  // relative to the root
  // Includes the dot, since it is appended straight to the payload UUID.
  std::string extension;
};

// Decides where an anchor lives: two places for the computer, one for a user. Adding and removing
// both go through here, so they agree on the folders as long as the user resolves to the same uid.
std::optional<std::vector<AnchorPlace>> placesFor(const std::optional<std::string>& user,
                                                  std::optional<JXError>* error) {
  if (!user || *user == kQBComputerLevel) {
    // update-ca-certificates picks up only files ending in .crt, hence the extension that differs
    // from the other places.
    return std::vector<AnchorPlace>{{std::string(kSystemStoreFolder), ".crt"},
                                    {std::string(kAnchorFolder), ".pem"}};
  }
  auto record = qb::platform::userDirectory().userWithGeneratedUID(
      *user, qb::platform::DirectoryScope::Search);
  // A lookup that failed and one that found nobody end in the same error.
  if (!record || !*record) {
    setError(error, anchorError("no user with the GUID " + *user));
    return std::nullopt;
  }
  // The folder is named after the numeric uid, not the GUID: uid 501 gives
  // "etc/quorbis/user-trust/501".
  return std::vector<AnchorPlace>{
      {std::string(kUserTrustFolder) + "/" + std::to_string((*record)->uid), ".pem"}};
}

// What both operations start from: a payload UUID usable as a file name, the places of the user,
// and the file-system root opened for writing beneath it.
struct AnchorTarget {
  std::vector<AnchorPlace> places;
  fs::SafeFolder root;
};

// Checks the name first, then resolves the places, then opens the root, so a bad UUID costs no
// directory lookup. The place folders are left unopened here, because adding creates absent ones
// while removing skips them.
std::optional<AnchorTarget> anchorTarget(const std::optional<std::string>& user,
                                         std::string_view payloadUUID,
                                         std::optional<JXError>* error) {
  if (!isFileStem(payloadUUID)) {
    setError(error, anchorError("the payload UUID is not usable as a file name"));
    return std::nullopt;
  }
  auto places = placesFor(user, error);
  if (!places) return std::nullopt;
  auto root = fs::SafeFolder::openTrusted(qb::platform::ProcessContext::process().root());
  if (!root) {
    setError(error, anchorError("the file-system root cannot be opened: " + root.error().message()));
    return std::nullopt;
  }
  return AnchorTarget{std::move(*places), std::move(*root)};
}

// The system store reads its folder only when refreshed; in a sandbox root there is no store to
// refresh.
void refreshSystemStore() {
  if (qb::platform::ProcessContext::process().root() != "/") return;
  std::string command(kDefaultRefreshCommand);
  // A configured command replaces the default entirely; if it is empty or relative, the check
  // below ends the refresh and the default is not tried instead.
  if (auto settings = keychain::keychainSettings()) {
    if (const std::string* configured = settings->getString("TrustRefreshCommand")) {
      command = *configured;
    }
  }
  // empty() has to come first, since front() on an empty string is undefined.
  if (command.empty() || command.front() != '/') {
    logMessage(LogLevel::Failure, "QB trust anchors: the refresh command \"%s\" is not a path",
               command.c_str());
    return;
  }
  qb::process::SpawnOptions options;
  options.program = command;
  // The default command is a shell script on Debian-style systems and calls other tools by name,
  // so it needs a PATH to find them.
  options.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  auto ran = qb::process::runCapturingOutput(std::move(options), 4096);
  // A failed refresh is only logged, and the callers still report success, as their file changes
  // are already done. The status -1 stands for a command that gave no result at all.
  if (!ran || ran->exitStatus != 0) {
    logMessage(LogLevel::Failure, "QB trust anchors: %s failed (status %d)", command.c_str(),
               ran ? ran->exitStatus : -1);
  }
}

}  // namespace

// Parses the DER bytes before any folder is touched, so data that is no certificate leaves the
// disk unchanged. The certificate is then written as PEM to each place in turn, and the first
// failure ends the call with the path in the error.
bool QB_AddTrustAnchorForPayload(const std::optional<std::string>& user,
                                 std::string_view payloadUUID, const qb::plist::Data& der,
                                 std::optional<JXError>* error) {
  auto certificate =
      qb::platform::cms::Certificate::fromDer(std::span(der.data(), der.size()));
  if (!certificate) {
    setError(error, anchorError("the anchor is not a certificate: " + certificate.error().message));
    return false;
  }
  auto target = anchorTarget(user, payloadUUID, error);
  if (!target) return false;
  const std::string pem = keychain::certificatePem(*certificate);
  bool system = false;
  for (const AnchorPlace& place : target->places) {
    auto folder = target->root.openFolder(place.folder, fs::Missing::Create, 0755);
    const std::string name = std::string(payloadUUID) + place.extension;
    // A folder that could not be opened is turned into a failed write, so both cases share the
    // error branch below. The atomic write keeps a reader from seeing half a certificate, and an
    // existing file for the same UUID is replaced.
    auto written =
        folder ? folder->writeFileAtomically(
                     name, std::span(reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size()),
                     0644)
               : Expected<void, std::error_code>(Unexpected(folder.error()));
    if (!written) {
      setError(error, anchorError("/" + place.folder + "/" + name + ": " +
                                  written.error().message()));
      return false;
    }
    system = system || place.folder == kSystemStoreFolder;
  }
  // Runs after the loop, so the command sees the finished file and is started at most once.
  if (system) refreshSystemStore();
  return true;
}

// Rebuilds the same paths from user and UUID that adding used; the certificate itself is not
// needed. An anchor that is already gone is no error, so a repeated removal can succeed.
bool QB_RemoveTrustAnchorForPayload(const std::optional<std::string>& user,
                                    std::string_view payloadUUID, std::optional<JXError>* error) {
  auto target = anchorTarget(user, payloadUUID, error);
  if (!target) return false;
  bool changedSystem = false;
  for (const AnchorPlace& place : target->places) {
    // Opened with Missing::Fail so that removing does not create the folders it looks in.
    auto folder = target->root.openFolder(place.folder, fs::Missing::Fail);
    if (!folder) {
      // Without the folder there can be no anchor in it, so the next place is tried.
      if (folder.error() == std::errc::no_such_file_or_directory) continue;
      setError(error, anchorError("/" + place.folder + ": " + folder.error().message()));
      return false;
    }
    auto removed = folder->removeFile(std::string(payloadUUID) + place.extension);
    if (!removed) {
      setError(error, anchorError("/" + place.folder + ": " + removed.error().message()));
      return false;
    }
    // Counts only when removeFile reports true for the system store, which spares the refresh when
    // nothing there changed.
    changedSystem = changedSystem || (*removed && place.folder == kSystemStoreFolder);
  }
  if (changedSystem) refreshSystemStore();
  return true;
}
