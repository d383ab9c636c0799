/*
 * Writes one of a fixed set of cache files on behalf of a caller. writeCacheFile first matches the
 * name through cacheFileName, then parses the bytes and encodes them again as XML, and only then
 * opens the settings folder. A bad request is therefore refused before the disk is touched.
 */
#include "CacheFiles.h"

#include <quorbis/foundation/PlistCodec.h>

#include <array>
#include <string>

#include "AgentFolders.h"
#include "foundation/log/Log.h"

namespace qb::agentd {
namespace {

constexpr std::array<std::string_view, 3> kCacheNames = {".cloudConfigRecordFound", ".setupUser",
                                                         ".cloudConfigProfileInstalled"};

}  // namespace

// The returned view refers to the constant table and not to `requested`, so it stays valid after
// the request's buffer is gone.
std::optional<std::string_view> cacheFileName(std::string_view requested) {
  const std::string_view folder = kSettingsFolderPath;
  // The slash test keeps a longer folder name with the same beginning from matching.
  // "/var/db/Quorbis/Settings/.setupUser" becomes ".setupUser"; a remainder such as
  // "sub/.setupUser" equals no table entry and is refused.
  if (requested.size() > folder.size() + 1 && requested.substr(0, folder.size()) == folder &&
      requested[folder.size()] == '/') {
    requested.remove_prefix(folder.size() + 1);
  }
  for (const std::string_view name : kCacheNames) {
    if (requested == name) return name;
  }
  return std::nullopt;
}

std::int32_t writeCacheFile(std::string_view fileName,
                            std::span<const std::uint8_t> dictionaryBytes) {
  const auto name = cacheFileName(fileName);
  if (!name) {
    logMessage(LogLevel::Failure, "agentd: cache write refused for \"%s\": not a cache file",
               std::string(fileName.substr(0, 256)).c_str());
    return kFileStatusBadRequest;
  }
  // An unreadable list and a readable one of another type get the same status; only the log tells
  // them apart.
  const auto value = plist::read(dictionaryBytes);
  if (!value || !value->isDictionary()) {
    logMessage(LogLevel::Failure, "agentd: cache write of %s refused: %s",
               std::string(*name).c_str(),
               value ? "not a dictionary" : value.error().description().c_str());
    return kFileStatusBadRequest;
  }
  // The file gets this fresh encoding and not the caller's bytes, so it is XML whatever form was
  // sent.
  const auto xml = plist::writeXml(*value);
  if (!xml) {
    logMessage(LogLevel::Failure, "agentd: cache write of %s refused: %s",
               std::string(*name).c_str(), xml.error().description().c_str());
    return kFileStatusBadRequest;
  }
  auto folder = openAgentFolder(kSettingsFolderPath);
  if (!folder) {
    logMessage(LogLevel::Error, "agentd: cache write of %s: settings folder unusable: %s",
               std::string(*name).c_str(), folder.error().message().c_str());
    return kFileStatusFailed;
  }
  // Uses the matched table name, not the caller's spelling, which may have been a full path.
  if (auto written = folder->writeFileAtomically(*name, *xml, 0644); !written) {
    logMessage(LogLevel::Error, "agentd: cache write of %s failed: %s", std::string(*name).c_str(),
               written.error().message().c_str());
    return kFileStatusFailed;
  }
  logMessage(LogLevel::Debug, "agentd: cache %s written (%zu bytes)", std::string(*name).c_str(),
             xml->size());
  return 0;
}

}  // namespace qb::agentd
