#include "SecureSettingsRoutine.h"

#include <quorbis/foundation/PlistCodec.h>

#include <algorithm>
#include <memory>

#include "AgentFolders.h"
#include "agent/AgentProtocol.h"
#include "foundation/log/Log.h"
#include "platform/fs/SafeFolder.h"

namespace qb::agentd {
namespace {

constexpr std::string_view kUserSettingsFolder = "User_Settings";
constexpr std::size_t kLoggedNameLimit = 256;

std::string forLog(std::string_view text) { return std::string(text.substr(0, kLoggedNameLimit)); }

// Buffer 1 is the settings dictionary, then the domain and the user's GUID ("" for the device).
class SecureSettingsRoutine : public RoutineHandler {
 public:
  RoutineReply handle(const Caller&, const RoutineRequest& request) override {
    const std::span<const std::uint8_t> bytes =
        request.buffers.empty() ? std::span<const std::uint8_t>() : request.buffers[0];
    return RoutineReply::code(writeSecureSettings(request.string(0), request.string(1), bytes));
  }
};

}  // namespace

std::string cleanSecureSettingsComponent(std::string_view component) {
  std::string cleaned(component);
  std::replace(cleaned.begin(), cleaned.end(), '/', '_');
  return cleaned;
}

std::int32_t writeSecureSettings(std::string_view domain, std::string_view userGUID,
                                 std::span<const std::uint8_t> settingsBytes) {
  const std::string fileName = cleanSecureSettingsComponent(domain) + ".plist";
  const std::string guid = cleanSecureSettingsComponent(userGUID);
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
  const auto xml = plist::writeXml(*value);
  if (!xml) {
    logMessage(LogLevel::Failure, "agentd: secure settings write of %s refused: %s",
               forLog(domain).c_str(), xml.error().description().c_str());
    return kFileStatusBadRequest;
  }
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
  if (auto written = folder->writeFileAtomically(fileName, *xml, 0644); !written) {
    logMessage(LogLevel::Error, "agentd: secure settings write of %s failed: %s",
               forLog(domain).c_str(), written.error().message().c_str());
    return kFileStatusFailed;
  }
  logMessage(LogLevel::Debug, "agentd: secure settings %s written for %s", forLog(domain).c_str(),
             guid.empty() ? "the device" : guid.c_str());
  return 0;
}

void installSecureSettingsRoutine(RoutineTable& table) {
  table.serve(agent::kRoutineWriteSecureSettings, std::make_unique<SecureSettingsRoutine>());
}

}  // namespace qb::agentd
