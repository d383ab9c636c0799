// Distributed notifications: a named notification with a user-info dictionary, posted by one
// process and seen by every process that observes that name.
//
// A notification travels as a D-Bus signal on the system bus: path kNotificationPath, interface
// kNotificationInterface, member kNotificationMember, body (name: string, user info: the binary
// property-list form of the dictionary, bytes). Observers ask the bus daemon for the signals of
// one name (a match on the first argument), so a process is woken only for what it observes.
//
// A center owns one bus connection and is used by one thread at a time. Nothing is delivered
// behind the caller's back: handlers run inside `process` and `wait`, on the caller's thread, so a
// single-threaded waiter that polls with `wait` sees a notification as soon as it arrives.
#pragma once

#include <quorbis/foundation/Expected.h>
#include <quorbis/foundation/PlistValue.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace qb::platform::notify {

inline constexpr const char* kNotificationPath = "/org/quorbis/Notifications";
inline constexpr const char* kNotificationInterface = "org.quorbis.Notifications";
inline constexpr const char* kNotificationMember = "Posted";

/// The largest user info a notification carries, in its binary form. The system bus refuses much
/// larger messages anyway; a bound of our own gives a clear error and keeps readers cheap.
inline constexpr std::size_t kMaxUserInfoBytes = 64 * 1024;

struct Notification {
  std::string name;
  plist::Dictionary userInfo;
  std::string sender;  ///< the poster's unique bus name (":1.42")
};

using NotificationHandler = std::function<void(const Notification&)>;

/// Identifies one observation; 0 is never handed out.
using ObserverToken = std::uint64_t;

/// Decodes a signal body's user-info bytes: empty bytes are an empty dictionary; anything that is
/// not a dictionary in a property-list form is `invalid_argument`.
Expected<plist::Dictionary, std::error_code> decodeUserInfo(std::span<const std::uint8_t> bytes);

class NotificationCenter {
 public:
  /// A center on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set, else the standard socket).
  static Expected<std::unique_ptr<NotificationCenter>, std::error_code> openSystemBus();
  /// A center on the bus at `address` (a D-Bus address such as "unix:path=/run/x/bus").
  static Expected<std::unique_ptr<NotificationCenter>, std::error_code> openAddress(
      const std::string& address);

  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  /// Posts `name` with `userInfo` and flushes it to the bus before returning, so a poster that
  /// exits right after still delivers. `invalid_argument` for an empty name, or a name or user
  /// info that cannot travel (not UTF-8, too large, not writable in the binary form).
  Expected<void, std::error_code> post(std::string_view name, const plist::Dictionary& userInfo);

  /// Calls `handler` for every notification named `name` posted from now on (once the call has
  /// returned, the bus daemon knows of the observation). Handlers run inside `process`/`wait`.
  Expected<ObserverToken, std::error_code> addObserver(std::string_view name,
                                                       NotificationHandler handler);
  /// Ends an observation; unknown tokens are ignored. Safe to call from inside a handler.
  void removeObserver(ObserverToken token);

  /// Handles everything already received, without blocking. Returns the number of notifications
  /// handed to observers.
  Expected<int, std::error_code> process();
  /// Waits up to `timeout` for traffic, then handles what came (as `process`). Returns at once when
  /// something was already pending.
  Expected<int, std::error_code> wait(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  explicit NotificationCenter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb::platform::notify
