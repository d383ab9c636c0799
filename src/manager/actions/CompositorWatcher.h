// Waiting for the management agent to recompose the managed preferences of the affected users
// after a profile was installed or removed.
//
// The agent posts "QBProfilePreferencesChangedNotification" with "ProfileUserUID" and
// "ProfileUUID" once per user it recomposed. A watcher observes those on a bus connection of its
// own and is done when every user it waits for has been reported for its profile. Notifications
// are handled only while someone pumps that connection: the wait below does, on the waiting
// thread, so that a single-threaded caller stops waiting as soon as the last notification is
// there instead of sleeping out the whole wait.
#pragma once

#include <quorbis/foundation/PlistValue.h>
#include <quorbis/profile/QBProfile.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/notify/NotificationCenter.h"

inline constexpr std::string_view QBProfilePreferencesChangedNotification =
    "QBProfilePreferencesChangedNotification";

class QBCompositorWatcher {
  struct Token {};

 public:
  /// A watcher for `profile` (null, or a profile without a UUID, makes a watcher that finishes on
  /// the first preferences-changed notification of any profile). It observes from the moment it
  /// is made; a bus that cannot be reached is logged, and the watcher then never finishes.
  static std::shared_ptr<QBCompositorWatcher> initForProfile(const QBProfile* QB_NULLABLE profile);

  /// Waits for the users `uids`: both the list and the list of those still outstanding are set to
  /// it (a second call logs and replaces both). Null forgets the list (so `getUIDs` falls back to
  /// the calling process's effective uid) but leaves the outstanding list as it was.
  void setUIDs(std::optional<std::vector<uid_t>> uids);
  /// The list, or the process's effective uid alone when there is none.
  std::vector<uid_t> getUIDs() const;
  /// `getUIDs` as a property-list array of integers.
  qb::plist::Array getUIDsArray() const;
  /// The uids of the users with a graphical login session now, "root" left out. Empty when there
  /// is none.
  static std::vector<uid_t> gatherLoggedInUserUIDs();

  /// Counts one notification (anything but a preferences-changed one is ignored).
  void notificationReceived(const qb::platform::notify::Notification& notification);
  const std::optional<std::string>& getProfileUUID() const { return profileUUID_; }
  bool isDone() const { return done_.load(); }

  /// Handles the notifications that arrive within `slice` (returning early once done); without a
  /// bus connection it just sleeps. True when done.
  bool pumpNotifications(std::chrono::milliseconds slice);

  ~QBCompositorWatcher();
  QBCompositorWatcher(const QBCompositorWatcher&) = delete;
  QBCompositorWatcher& operator=(const QBCompositorWatcher&) = delete;
  explicit QBCompositorWatcher(Token) {}

 private:
  std::optional<std::string> profileUUID_;
  mutable std::mutex mutex_;  // the uid lists
  std::optional<std::vector<uid_t>> uids_;
  std::optional<std::vector<uid_t>> remainingUIDs_;
  std::atomic<bool> done_{false};

  std::mutex centerMutex_;  // the connection is used by one thread at a time
  std::unique_ptr<qb::platform::notify::NotificationCenter> center_;
  qb::platform::notify::ObserverToken observer_ = 0;
};

/// How the waits poll: up to 20 times, 100 ms apart.
inline constexpr int kCompositorWaitPolls = 20;
inline constexpr std::chrono::milliseconds kCompositorWaitSlice{100};

/// Waits until `watcher` is done, polling as above and logging `pollMessage` (debug) before each
/// poll; then goes on whether or not composition finished (logged when it did not). True when
/// done. A null watcher is not waited for (false).
bool waitForCompositor(QBCompositorWatcher* QB_NULLABLE watcher,
                       const char* QB_NULLABLE pollMessage = nullptr);
