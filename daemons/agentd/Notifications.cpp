#include "Notifications.h"

#include <string>

#include "foundation/log/Log.h"
#include "platform/notify/NotificationCenter.h"

namespace qb::agentd {

NotificationPoster::NotificationPoster() = default;
NotificationPoster::~NotificationPoster() = default;

void NotificationPoster::post(std::string_view name, const plist::Dictionary& userInfo) {
  std::lock_guard lock(mutex_);
  // One retry on a fresh connection: the bus daemon may have restarted since the last post.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!center_) {
      auto opened = platform::notify::NotificationCenter::openSystemBus();
      if (!opened) {
        logMessage(LogLevel::Failure, "agentd: no system bus for %s: %s", std::string(name).c_str(),
                   opened.error().message().c_str());
        return;
      }
      center_ = std::move(*opened);
    }
    auto posted = center_->post(name, userInfo);
    if (posted) {
      (void)center_->process();  // drop what the bus sent us (its greeting), so nothing piles up
      return;
    }
    logMessage(LogLevel::Failure, "agentd: posting %s failed: %s", std::string(name).c_str(),
               posted.error().message().c_str());
    if (posted.error() == std::errc::invalid_argument) return;
    center_.reset();
  }
}

}  // namespace qb::agentd
