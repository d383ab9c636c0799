#include <quorbis/agent/CloudConfigCache.h>

#include <string>

#include "agent/StoreCommands.h"
#include "foundation/log/Log.h"

namespace {

// The agent writes into the settings folder by file name, never by a path of ours.
bool cache(const char* fileName, const qb::plist::Dictionary* dictionary) {
  const bool written = MIG_CacheCloudRecordInfo(std::string_view(fileName), dictionary);
  if (!written) {
    qb::logMessage(qb::LogLevel::Failure, "MIG_CacheCloudRecordInfo write failed");
  }
  return written;
}

}  // namespace

bool QB_CacheCloudConfigRecord(const qb::plist::Dictionary* dictionary) {
  return cache(".cloudConfigRecordFound", dictionary);
}

bool QB_SetCloudConfigSetupUserInfo(const qb::plist::Dictionary* dictionary) {
  return cache(".setupUser", dictionary);
}

bool QB_SetCloudConfigInstalledHintInfo(const qb::plist::Dictionary* dictionary) {
  return cache(".cloudConfigProfileInstalled", dictionary);
}
