// A private system bus for tests: a `dbus-daemon` with a `<type>system</type>` configuration and
// a unix socket under a test root, reached through DBUS_SYSTEM_BUS_ADDRESS. No system bus runs on
// CI machines, and a test must not talk to the real one where it does.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace qb::testing {

class PrivateSystemBus {
 public:
  /// Starts the daemon with its socket at `<root>/run/dbus/system_bus_socket` and waits until it
  /// listens. `running()` tells whether that worked (a missing `dbus-daemon` leaves it false, and
  /// `error()` says why).
  explicit PrivateSystemBus(const std::filesystem::path& root);
  /// Stops the daemon and restores DBUS_SYSTEM_BUS_ADDRESS if `exportAddress` changed it.
  ~PrivateSystemBus();
  PrivateSystemBus(const PrivateSystemBus&) = delete;
  PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& address() const { return address_; }
  const std::string& error() const { return error_; }

  /// Points DBUS_SYSTEM_BUS_ADDRESS at this bus for the rest of the object's life (children
  /// started from now on inherit it).
  void exportAddress();

 private:
  pid_t pid_ = -1;
  std::string address_;
  std::string error_;
  std::optional<std::string> previousAddress_;
  bool exported_ = false;
};

}  // namespace qb::testing
