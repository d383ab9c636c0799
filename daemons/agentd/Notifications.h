// The agent's distributed notifications: one connection to the system bus, opened on first use
// and opened again after it failed, shared by the agent's threads.
#pragma once

#include <quorbis/foundation/PlistValue.h>

#include <memory>
#include <mutex>
#include <string_view>

namespace qb::platform::notify {
class NotificationCenter;
}

namespace qb::agentd {

class NotificationPoster {
 public:
  NotificationPoster();
  ~NotificationPoster();
  NotificationPoster(const NotificationPoster&) = delete;
  NotificationPoster& operator=(const NotificationPoster&) = delete;

  /// Posts `name` with `userInfo`. Without a bus the notification is dropped and logged: nothing
  /// the agent does waits for its own notifications.
  void post(std::string_view name, const plist::Dictionary& userInfo);

 private:
  std::mutex mutex_;
  std::unique_ptr<platform::notify::NotificationCenter> center_;
};

}  // namespace qb::agentd
