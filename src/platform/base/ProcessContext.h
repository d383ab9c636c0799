// The state one process shares across the library: the file-system root, who the process acts
// for, the clock it waits on, and the platform services it reaches (user directory,
// authorization backend, alerts, process table, ...). There is one context per process, made on
// first use and never destroyed; every member is safe to read and change from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

namespace qb::platform {

/// Who the process acts for: the effective user and group its decisions are made for.
struct CallerIdentity {
  uid_t effectiveUid = 0;
  gid_t effectiveGid = 0;

  bool isSuperUser() const { return effectiveUid == 0; }
  friend bool operator==(const CallerIdentity&, const CallerIdentity&) = default;
};

/// The time the process reads and waits on. Deliberate waits (a penalty, a grace period) go
/// through it, so that a replacement can record them instead of spending them.
class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() = 0;
  virtual void sleepFor(duration span) = 0;
};

/// The machine's monotonic clock.
Clock& machineClock();

class ProcessContext {
 public:
  /// The process's context.
  static ProcessContext& process();

  ProcessContext(const ProcessContext&) = delete;
  ProcessContext& operator=(const ProcessContext&) = delete;

  /// The file-system root in use: the last `setRoot`, else the environment's QUORBIS_ROOT, else
  /// "/". Never ends with a slash unless it is "/". The snapshot stays valid and unchanged while
  /// another thread sets a new root.
  std::shared_ptr<const std::string> rootSnapshot() const;
  std::string root() const { return *rootSnapshot(); }
  /// Replaces the root for the rest of the process; an empty text means "/".
  void setRoot(std::string_view root);

  /// The identity installed for the process (`ScopedOverride<CallerIdentity>`), else the
  /// process's own effective user and group, read at each call.
  CallerIdentity caller() const;

  /// The installed clock, else the machine's.
  Clock& clock() const;

  /// The replacement installed for `Service`, or null.
  template <class Service>
  Service* installed() const {
    return static_cast<Service*>(slot(typeid(Service)));
  }

  /// Installs `replacement` (null: none) for `Service` and returns the one it replaces.
  template <class Service>
  Service* install(Service* replacement) {
    return static_cast<Service*>(
        exchange(typeid(Service), const_cast<std::remove_const_t<Service>*>(replacement)));
  }

  /// The installed replacement for `Service`, else the process's default one, made by `make`
  /// (which returns a `std::unique_ptr` to a `Service`) the first time it is needed and kept for
  /// the life of the process.
  template <class Service, class Make>
  Service& service(Make&& make) {
    if (Service* replacement = installed<Service>()) return *replacement;
    if (void* made = madeDefault(typeid(Service))) return *static_cast<Service*>(made);
    // Made outside the lock: a default may itself read the context while it is built.
    std::shared_ptr<Service> fresh(make());
    return *static_cast<Service*>(keepDefault(
        typeid(Service),
        std::shared_ptr<void>(fresh, const_cast<std::remove_const_t<Service>*>(fresh.get()))));
  }

 private:
  ProcessContext();

  void* slot(std::type_index type) const;
  void* exchange(std::type_index type, void* replacement);
  void* madeDefault(std::type_index type) const;
  void* keepDefault(std::type_index type, std::shared_ptr<void> made);

  mutable std::shared_mutex mutex_;
  std::shared_ptr<const std::string> root_;
  std::unordered_map<std::type_index, void*> replacements_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> defaults_;
};

}  // namespace qb::platform
