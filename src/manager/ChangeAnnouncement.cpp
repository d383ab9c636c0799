#include "manager/ChangeAnnouncement.h"

#include <quorbis/manager/QBProfileManager.h>

#include <string>

#include "foundation/log/Log.h"
#include "platform/notify/NotificationCenter.h"

namespace qb::manager {

void postDistributedNotification(std::string_view name, const plist::Dictionary& userInfo) {
  const std::string text(name);
  // A connection per post: changes are rare, and a process that installs one profile should not
  // keep a bus connection open for the rest of its life.
  auto center = platform::notify::NotificationCenter::openSystemBus();
  if (!center) {
    logMessage(LogLevel::Failure, "QBProfileManager could not reach the system bus to post %s: %s",
               text.c_str(), center.error().message().c_str());
    return;
  }
  if (auto posted = (*center)->post(name, userInfo); !posted) {
    logMessage(LogLevel::Failure, "QBProfileManager could not post %s: %s", text.c_str(),
               posted.error().message().c_str());
  }
}

void postInstalledProfilesDidChange(const plist::Dictionary& userInfo) {
  postDistributedNotification(QBInstalledProfilesDidChangeNotification, userInfo);
}

}  // namespace qb::manager
