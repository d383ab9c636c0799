/*
 * Writes settings dictionaries to property-list files and moves a user's folder from the older
 * layout to the one named by GUID. The two handlers just unpack a request and turn the status of
 * writeSecureSettings or migrateSecureSettings into the reply; they hold no state, so connection
 * threads may share them. Both functions check names first and reach the disk through the folder
 * that openAgentFolder returns, going down from there by relative names. Each failure is turned
 * into a status code at the step where it occurs.
 */
#include "SecureSettingsRoutine.h"

#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/plugins/QBZEVTools.h>

#include <algorithm>
#include <memory>

#include "AgentFolders.h"
#include "agent/AgentProtocol.h"
#include "foundation/log/Log.h"
#include "platform/fs/SafeFolder.h"
#include "plugins/securesettings/SecureSettingsLayout.h"

namespace qb::agentd {
namespace {

using securesettings::kUserSettingsFolder;
constexpr std::int32_t kStatusNoSuchUser = -43;
constexpr std::size_t kLoggedNameLimit = 256;

// Cuts a name that came with a request, so that a huge one cannot flood the log. The copy also
// supplies the terminating null that c_str() needs and a string_view does not promise; as a
// temporary it lives until the logMessage call ends.
std::string forLog(std::string_view text) { return std::string(text.substr(0, kLoggedNameLimit)); }

// Buffer 1 is the settings dictionary, then the domain and the user's GUID ("" for the device).
class SecureSettingsRoutine : public RoutineHandler {
 public:
  RoutineReply handle(const Caller&, const RoutineRequest& request) override {
    // A request without buffers becomes an empty span here, since indexing an empty list would be
    // undefined; the bytes are then judged by writeSecureSettings like any others.
    const std::span<const std::uint8_t> bytes =
        request.buffers.empty() ? std::span<const std::uint8_t>() : request.buffers[0];
    return RoutineReply::code(writeSecureSettings(request.string(0), request.string(1), bytes));
  }
};

// The one integer is the user whose folder moves; the table has already checked that the caller
// is the super-user or that user.
class MigrateSecureSettingsRoutine : public RoutineHandler {
 public:
  RoutineReply handle(const Caller&, const RoutineRequest& request) override {
    return RoutineReply::code(
        migrateSecureSettings(static_cast<std::uint32_t>(request.integer(0))));
  }
};

}  // namespace

std::int32_t writeSecureSettings(std::string_view domain, std::string_view userGUID,
                                 std::span<const std::uint8_t> settingsBytes) {
  // The suffix is added before the name is checked, so the length judged is that of the real file:
  // a domain of 250 bytes makes a name of 256. It also means an empty domain would give ".plist",
  // which is why the domain itself is tested for emptiness below.
  const std::string fileName = QBZEVTools::secureSettingsCleanPathComponent(domain) + ".plist";
  const std::string guid = QBZEVTools::secureSettingsCleanPathComponent(userGUID);
  // The domain becomes a file name and the GUID a folder name: "..", or a name too long for the
  // file system, would lead the write out of its folder or nowhere.
  if (domain.empty() || !platform::fs::isPlainName(fileName) ||
      (!guid.empty() && !platform::fs::isPlainName(guid))) {
    logMessage(LogLevel::Failure,
               "agentd: secure settings write refused for domain \"%s\" user "
               "\"%s\": not a usable name",
               forLog(domain).c_str(), forLog(userGUID).c_str());
    return kFileStatusBadRequest;
  }
  const auto value = plist::read(settingsBytes);
  if (!value || !value->isDictionary()) {
    logMessage(LogLevel::Failure, "agentd: secure settings write of %s refused: %s",
               forLog(domain).c_str(),
               value ? "not a dictionary" : value.error().description().c_str());
    return kFileStatusBadRequest;
  }
  // The file gets a new serialisation rather than the bytes received, so input in another
  // property-list form is stored as XML too.
  const auto xml = plist::writeXml(*value);
  if (!xml) {
    logMessage(LogLevel::Failure, "agentd: secure settings write of %s refused: %s",
               forLog(domain).c_str(), xml.error().description().c_str());
    return kFileStatusBadRequest;
  }
  // A failure to open the user's folder replaces the value of `folder`, so the single test below
  // covers both openings. For the device the GUID is empty and the file goes straight into the
  // settings folder.
  auto folder = openAgentFolder(kSettingsFolderPath);
  if (folder && !guid.empty()) {
    folder = folder->openFolder(std::string(kUserSettingsFolder) + "/" + guid,
                                platform::fs::Missing::Create, 0755);
  }
  if (!folder) {
    logMessage(LogLevel::Error, "agentd: secure settings write of %s: folder unusable: %s",
               forLog(domain).c_str(), folder.error().message().c_str());
    return kFileStatusFailed;
  }
  // Mode 0644 lets every reader open the file while its owner alone may write. Because the
  // replacement is atomic, a reader finds the old settings or the new ones, never a half-written
  // file.
  if (auto written = folder->writeFileAtomically(fileName, *xml, 0644); !written) {
    logMessage(LogLevel::Error, "agentd: secure settings write of %s failed: %s",
               forLog(domain).c_str(), written.error().message().c_str());
    return kFileStatusFailed;
  }
  logMessage(LogLevel::Debug, "agentd: secure settings %s written for %s", forLog(domain).c_str(),
             guid.empty() ? "the device" : guid.c_str());
  return 0;
}

std::int32_t migrateSecureSettings(std::uint32_t uid) {
  // Both names are derived from the uid, so the request cannot choose which folder moves or where
  // it goes.
  const std::optional<std::string> legacy = securesettings::legacyFolderName(uid);
  const std::optional<std::string> guid = securesettings::userFolderName(uid);
  if (!legacy || !guid) {
    logMessage(LogLevel::Failure, "agentd: secure settings of uid %u not migrated: no such user",
               uid);
    return kStatusNoSuchUser;
  }
  auto folder = openAgentFolder(kSettingsFolderPath);
  if (!folder) {
    logMessage(LogLevel::Error, "agentd: secure settings migration for uid %u: folder unusable: %s",
               uid, folder.error().message().c_str());
    return kFileStatusFailed;
  }
  // The legacy folder must pass the same checks as every folder the agent writes in: what others
  // could have put there is not taken over as the super-user's.
  if (auto old = folder->openFolder(*legacy, platform::fs::Missing::Fail); !old) {
    // Having nothing to migrate is an ordinary outcome, so it is not logged as an error. A second
    // request after a successful move also ends here with -43, because the legacy folder is gone
    // by then.
    if (old.error() == std::errc::no_such_file_or_directory) return kStatusNoSuchUser;
    logMessage(LogLevel::Error, "agentd: secure settings folder %s of uid %u not migrated: %s",
               forLog(*legacy).c_str(), uid, old.error().message().c_str());
    return kFileStatusFailed;
  }
  // Created only after the legacy folder was found, so a request with nothing to move leaves no
  // empty folder behind.
  auto users = folder->openFolder(kUserSettingsFolder, platform::fs::Missing::Create, 0755);
  if (!users) {
    logMessage(LogLevel::Error, "agentd: secure settings migration for uid %u: %s: %s", uid,
               std::string(kUserSettingsFolder).c_str(), users.error().message().c_str());
    return kFileStatusFailed;
  }
  if (auto moved = folder->moveFolder(*legacy, *users, *guid); !moved) {
    // The user's folder under the GUID already exists, for example because settings were written
    // for that user before the migration. It is kept as it is, nothing is merged into it, and the
    // request counts as done.
    if (moved.error() == std::errc::file_exists) {
      logMessage(LogLevel::Debug, "agentd: secure settings of uid %u already migrated", uid);
      return 0;
    }
    logMessage(LogLevel::Error, "agentd: secure settings folder %s of uid %u not migrated: %s",
               forLog(*legacy).c_str(), uid, moved.error().message().c_str());
    return kFileStatusFailed;
  }
  logMessage(LogLevel::Debug, "agentd: secure settings folder %s moved to %s/%s",
             forLog(*legacy).c_str(), std::string(kUserSettingsFolder).c_str(), guid->c_str());
  return 0;
}

void installSecureSettingsRoutine(RoutineTable& table) {
  table.serve(agent::kRoutineWriteSecureSettings, std::make_unique<SecureSettingsRoutine>());
  table.serve(agent::kRoutineMigrateSecureSettings,
              std::make_unique<MigrateSecureSettingsRoutine>());
}

}  // namespace qb::agentd
