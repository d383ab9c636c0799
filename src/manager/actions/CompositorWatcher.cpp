/*
 * Waits until the preferences of a profile are reported as changed for the users concerned.
 * Creating a watcher registers an observer on the system bus; each matching notification then
 * strikes a uid off the outstanding list, and the last one sets the done flag that the polling
 * loop checks. The uids should be set before waiting begins, since without them a notification for
 * the effective user is enough. One mutex guards the bus connection and its observer, the other
 * the uid lists.
 */
#include "manager/actions/CompositorWatcher.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include "accounts/users/LocalUsers.h"
#include "foundation/log/Log.h"
#include "platform/base/ProcessContext.h"
#include "platform/directory/UserDirectory.h"

namespace {

using qb::LogLevel;
using qb::logMessage;
namespace notify = qb::platform::notify;

// Folds ASCII letters only, independent of locale, so "3f" matches "3F". Texts of different length
// are unequal, as both ends are given to the comparison.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The agent sends the uid as decimal text; an integer is taken as well.
std::optional<uid_t> uidOf(const qb::plist::Value& value) {
  if (const auto* integer = value.asInteger()) {
    // The range is checked before the cast: 4294967296 would otherwise become 0 in a 32-bit uid,
    // which is the superuser.
    if (integer->isNegative() || integer->asUnsigned() > UINT32_MAX) return std::nullopt;
    return static_cast<uid_t>(integer->asUnsigned());
  }
  if (const auto* text = value.asString()) {
    uid_t uid = 0;
    const char* end = text->data() + text->size();
    const auto [next, ec] = std::from_chars(text->data(), end, uid);
    // The whole text must be a number that fits: "501" passes, while "501x" stops short of the end
    // and is refused.
    if (ec == std::errc() && next == end && !text->empty()) return uid;
  }
  return std::nullopt;
}

}  // namespace

// The result is never null. If the bus or the observer fails, the watcher comes back without a
// connection, and waiting on it simply runs out the time.
std::shared_ptr<QBCompositorWatcher> QBCompositorWatcher::initForProfile(const QBProfile* profile) {
  auto watcher = std::make_shared<QBCompositorWatcher>(Token{});
  if (profile != nullptr && profile->profileUUID() && !profile->profileUUID()->empty()) {
    watcher->profileUUID_ = profile->profileUUID();
  } else {
    const std::string identifier =
        profile != nullptr ? profile->profileIdentifier().value_or("(null)") : "(null)";
    logMessage(LogLevel::Failure,
               "QBCompositorWatcher.initForProfile found NULL profile UUID for ID: %s",
               identifier.c_str());
  }
  auto center = notify::NotificationCenter::openSystemBus();
  if (!center) {
    logMessage(LogLevel::Failure, "QBCompositorWatcher could not reach the system bus: %s",
               center.error().message().c_str());
    return watcher;
  }
  // A raw pointer does not keep the watcher alive; the destructor removes the observer before the
  // object goes away.
  QBCompositorWatcher* self = watcher.get();
  auto token = (*center)->addObserver(QBProfilePreferencesChangedNotification,
                                      [self](const notify::Notification& notification) {
                                        self->notificationReceived(notification);
                                      });
  if (!token) {
    logMessage(LogLevel::Failure, "QBCompositorWatcher could not observe %s: %s",
               std::string(QBProfilePreferencesChangedNotification).c_str(),
               token.error().message().c_str());
    return watcher;
  }
  // Both are stored only once registration has succeeded, so a connection in place means there is
  // an observer to remove.
  watcher->observer_ = *token;
  watcher->center_ = std::move(*center);
  return watcher;
}

QBCompositorWatcher::~QBCompositorWatcher() {
  std::lock_guard lock(centerMutex_);
  if (center_) center_->removeObserver(observer_);
}

void QBCompositorWatcher::setUIDs(std::optional<std::vector<uid_t>> uids) {
  std::lock_guard lock(mutex_);
  if (!uids) {
    uids_.reset();
    return;
  }
  if (uids_ || remainingUIDs_) {
    logMessage(LogLevel::Debug, "QBCompositorWatcher uids have already been set up");
  }
  // Copied before the move below empties the argument. This list shrinks as notifications arrive,
  // while the other keeps the full set for getUIDs.
  remainingUIDs_ = *uids;
  uids_ = std::move(uids);
}

std::vector<uid_t> QBCompositorWatcher::getUIDs() const {
  std::lock_guard lock(mutex_);
  if (uids_) return *uids_;
  // Without a list, the effective user stands in, the same one the notification handler then waits
  // for.
  return {qb::platform::ProcessContext::process().caller().effectiveUid};
}

qb::plist::Array QBCompositorWatcher::getUIDsArray() const {
  qb::plist::Array out;
  for (const uid_t uid : getUIDs()) out.emplace_back(static_cast<unsigned>(uid));
  return out;
}

std::vector<uid_t> QBCompositorWatcher::gatherLoggedInUserUIDs() {
  std::vector<uid_t> uids;
  const auto names = qb::accounts::GetLoggedInUserShortNames(true);
  // A failed listing gives the same empty result as nobody being logged in.
  if (!names) return uids;
  for (const std::string& name : *names) {
    auto user = qb::platform::userDirectory().userNamed(name, qb::platform::DirectoryScope::Search);
    if (!user) {
      logMessage(LogLevel::Failure, "QBCompositorWatcher could not look up %s: %s", name.c_str(),
                 user.error().message().c_str());
      // One failed lookup costs only that user; the rest are still gathered.
      continue;
    }
    if (*user) uids.push_back((*user)->uid);
  }
  return uids;
}

void QBCompositorWatcher::notificationReceived(const notify::Notification& notification) {
  if (notification.name != QBProfilePreferencesChangedNotification) return;
  const qb::plist::Value* uidValue = notification.userInfo.find("ProfileUserUID");
  if (uidValue == nullptr) {
    logMessage(LogLevel::Failure,
               "QBCompositorWatcher QBProfilePreferencesChangedNotification did not contain "
               "'ProfileUserUID'");
    return;
  }
  // Checked before the profile is compared, so a malformed uid is logged whichever profile the
  // notification concerns.
  const auto uid = uidOf(*uidValue);
  if (!uid) {
    logMessage(LogLevel::Failure,
               "QBCompositorWatcher QBProfilePreferencesChangedNotification 'ProfileUserUID' is "
               "not a user id");
    return;
  }
  // With no UUID to compare, the first notification carrying a valid uid completes the wait,
  // whichever user or profile it names.
  if (!profileUUID_) {
    done_.store(true);
    return;
  }
  const std::string* uuid = notification.userInfo.getString("ProfileUUID");
  if (uuid == nullptr || !equalIgnoringCase(*uuid, *profileUUID_)) return;

  std::lock_guard lock(mutex_);
  if (remainingUIDs_) {
    auto found = std::find(remainingUIDs_->begin(), remainingUIDs_->end(), *uid);
    if (found != remainingUIDs_->end()) {
      // One entry goes per notification. From 501 and 502, a first 501 leaves 502, a repeated 501
      // finds nothing, and 502 empties the list and ends the wait.
      remainingUIDs_->erase(found);
      if (remainingUIDs_->empty()) done_.store(true);
    }
  } else if (*uid == qb::platform::ProcessContext::process().caller().effectiveUid) {
    done_.store(true);
  }
}

bool QBCompositorWatcher::pumpNotifications(std::chrono::milliseconds slice) {
  using Clock = std::chrono::steady_clock;
  // A fixed deadline on a steady clock keeps the slice at its length when a wait returns early or
  // the wall clock is changed.
  const auto deadline = Clock::now() + slice;
  // Held for the whole slice. The notification handler takes the other mutex, so code holding that
  // one must not ask for this one, or the two could deadlock.
  std::lock_guard lock(centerMutex_);
  while (!isDone()) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    // Rounded up, because 0.4 ms cut down to 0 would make the loop spin until the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (!center_) {
      // Sleeping out the slice keeps the caller's pace; returning at once would use up its polls
      // in an instant.
      std::this_thread::sleep_for(left);
      break;
    }
    if (auto handled = center_->wait(left); !handled) {
      logMessage(LogLevel::Failure, "QBCompositorWatcher lost its bus connection: %s",
                 handled.error().message().c_str());
      // The observer is removed while the connection still exists. The next pass finds no
      // connection and sleeps through what is left of the slice.
      center_->removeObserver(observer_);
      center_.reset();
    }
  }
  return isDone();
}

bool waitForCompositor(QBCompositorWatcher* watcher, const char* pollMessage) {
  if (watcher == nullptr) return false;
  // The number of polls bounds the wait to roughly that many slices, and a watcher that is already
  // done skips the loop entirely.
  for (int poll = 0; poll < kCompositorWaitPolls && !watcher->isDone(); ++poll) {
    if (pollMessage != nullptr) logMessage(LogLevel::Debug, "%s", pollMessage);
    watcher->pumpNotifications(kCompositorWaitSlice);
  }
  // Asked again because the loop also ends when the polls run out, and the last one may have
  // completed the wait.
  if (!watcher->isDone()) {
    const std::string uuid = watcher->getProfileUUID().value_or("(null)");
    logMessage(LogLevel::Failure,
               "QBCompositorWatcher gave up waiting for the preferences of profile %s",
               uuid.c_str());
    return false;
  }
  return true;
}
