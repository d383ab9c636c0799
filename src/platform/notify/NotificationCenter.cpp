/*
 * Sends and receives named notifications as D-Bus signals that carry a name and a binary property
 * list. Each observer owns a match on the bus; incoming signals reach Impl::onSignal, which checks
 * the name, decodes the payload and runs the handler. Handlers run only inside process or wait, on
 * the calling thread, so a program that calls neither receives nothing. Removal marks an observer
 * first and frees it once no handler is running, which lets a handler remove itself. The class
 * takes no locks of its own.
 */
#include "platform/notify/NotificationCenter.h"

#include <quorbis/foundation/PlistCodec.h>
#include <systemd/sd-bus.h>

#include <errno.h>

#include <map>
#include <utility>
#include <vector>

namespace qb::platform::notify {
namespace {

// Notification names end up inside a bus match rule and in every observer's log; a bound keeps
// both sane.
constexpr std::size_t kMaxNameBytes = 1024;

std::error_code busError(int negativeErrno) {
  // sd-bus reports errors as negative errno values, while error_code wants the positive number: -5
  // becomes 5.
  return {negativeErrno < 0 ? -negativeErrno : negativeErrno, std::system_category()};
}

Unexpected<std::error_code> failure(int negativeErrno) {
  return Unexpected(busError(negativeErrno));
}

Unexpected<std::error_code> invalid() {
  return Unexpected(std::make_error_code(std::errc::invalid_argument));
}

// Whether `name` can stand in a bus match rule as it is. Names with an apostrophe or a backslash
// are matched on this side only (every handler compares the name anyway).
bool fitsMatchRule(std::string_view name) {
  return name.find_first_of("'\\") == std::string_view::npos;
}

struct BusDeleter {
  // Flushes queued messages before closing, so that a signal already accepted still goes out.
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

}  // namespace

Expected<plist::Dictionary, std::error_code> decodeUserInfo(std::span<const std::uint8_t> bytes) {
  // No bytes means no user info; post sends an empty dictionary in the same way.
  if (bytes.empty()) {
    return plist::Dictionary{};
  }
  // The size is checked before parsing, so an oversized payload from the bus costs no decoding
  // work.
  if (bytes.size() > kMaxUserInfoBytes) {
    return invalid();
  }
  auto value = plist::readBinary(bytes);
  if (!value || !value->isDictionary()) {
    return invalid();
  }
  return std::move(*value->asDictionary());
}

struct NotificationCenter::Impl {
  // sd-bus holds this object's address as the callback's userdata, so it must not move while its
  // slot lives; the map therefore stores pointers.
  struct Observer {
    Impl* owner = nullptr;
    ObserverToken token = 0;
    std::string name;
    NotificationHandler handler;
    sd_bus_slot* slot = nullptr;
    // Set by removeObserver; from then on onSignal skips this observer, even if it cannot be freed
    // yet.
    bool removed = false;
  };

  BusPtr bus;
  std::map<ObserverToken, std::unique_ptr<Observer>> observers;
  ObserverToken nextToken = 1;
  // Above zero while a handler runs; sweepRemoved then frees nothing.
  int dispatchDepth = 0;
  // Counts handler runs, not signals: one signal that reaches two observers adds 2.
  int delivered = 0;

  ~Impl() {
    for (auto& [token, observer] : observers) {
      // Runs before the members are destroyed, so the slots let go of the connection and of their
      // observers while both still exist.
      sd_bus_slot_unref(observer->slot);
    }
  }

  static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
    auto* observer = static_cast<Observer*>(userdata);
    if (observer->removed) {
      return 0;
    }
    const char* name = nullptr;
    const void* bytes = nullptr;
    size_t size = 0;
    if (sd_bus_message_read(message, "s", &name) < 0 ||
        sd_bus_message_read_array(message, 'y', &bytes, &size) < 0) {
      return 0;  // a body of another shape is someone else's signal, not a notification
    }
    // Needed even with a match rule, because a name that cannot stand in the rule leaves the match
    // open to every notification of this kind.
    if (observer->name != name) {
      return 0;
    }
    auto userInfo =
        decodeUserInfo({static_cast<const std::uint8_t*>(bytes), static_cast<std::size_t>(size)});
    // A payload that does not decode drops the signal; the handler never sees a partial
    // notification.
    if (!userInfo) {
      return 0;
    }
    Notification notification{name, std::move(*userInfo), ""};
    if (const char* sender = sd_bus_message_get_sender(message)) {
      notification.sender = sender;
    }
    Impl* owner = observer->owner;
    ++owner->delivered;
    // Keeps this observer, and the handler being executed, alive if the handler calls
    // removeObserver.
    ++owner->dispatchDepth;
    observer->handler(notification);
    --owner->dispatchDepth;
    return 0;
  }

  void sweepRemoved() {
    if (dispatchDepth > 0) {
      return;
    }
    for (auto it = observers.begin(); it != observers.end();) {
      if (it->second->removed) {
        // The slot goes first, so sd-bus no longer holds a pointer to the observer when erase
        // frees it.
        sd_bus_slot_unref(it->second->slot);
        it = observers.erase(it);
      } else {
        ++it;
      }
    }
  }

  Expected<int, std::error_code> processPending() {
    delivered = 0;
    for (;;) {
      // One call handles at most one step of work, so the loop runs until 0 says nothing is left.
      const int r = sd_bus_process(bus.get(), nullptr);
      if (r < 0) {
        // Observers removed during earlier steps are freed on the failure path too.
        sweepRemoved();
        return failure(r);
      }
      if (r == 0) {
        break;
      }
    }
    sweepRemoved();
    return delivered;
  }
};

NotificationCenter::NotificationCenter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NotificationCenter::~NotificationCenter() = default;

Expected<std::unique_ptr<NotificationCenter>, std::error_code> NotificationCenter::openSystemBus() {
  sd_bus* raw = nullptr;
  const int r = sd_bus_open_system(&raw);
  if (r < 0) {
    return failure(r);
  }
  auto impl = std::make_unique<Impl>();
  impl->bus.reset(raw);
  return std::unique_ptr<NotificationCenter>(new NotificationCenter(std::move(impl)));
}

Expected<std::unique_ptr<NotificationCenter>, std::error_code> NotificationCenter::openAddress(
    const std::string& address) {
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  if (r < 0) {
    return failure(r);
  }
  // Takes ownership at once, so each failed step below releases the connection.
  BusPtr bus(raw);
  if ((r = sd_bus_set_address(raw, address.c_str())) < 0 ||
      (r = sd_bus_set_bus_client(raw, 1)) < 0 || (r = sd_bus_start(raw)) < 0) {
    return failure(r);
  }
  auto impl = std::make_unique<Impl>();
  impl->bus = std::move(bus);
  return std::unique_ptr<NotificationCenter>(new NotificationCenter(std::move(impl)));
}

Expected<void, std::error_code> NotificationCenter::post(std::string_view name,
                                                         const plist::Dictionary& userInfo) {
  // A NUL is refused because the name is passed on as a C string and would be cut short there.
  if (name.empty() || name.size() > kMaxNameBytes || name.find('\0') != std::string_view::npos) {
    return invalid();
  }
  std::vector<std::uint8_t> bytes;
  if (!userInfo.empty()) {
    auto written = plist::writeBinary(plist::Value(userInfo));
    if (!written || written->size() > kMaxUserInfoBytes) {
      return invalid();
    }
    bytes = std::move(*written);
  }
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_signal(impl_->bus.get(), &raw, kNotificationPath,
                                    kNotificationInterface, kNotificationMember);
  if (r < 0) {
    return failure(r);
  }
  MessagePtr message(raw);
  const std::string nameText(name);
  if ((r = sd_bus_message_append(raw, "s", nameText.c_str())) < 0) {
    return r == -EINVAL ? invalid() : failure(r);  // not UTF-8
  }
  if ((r = sd_bus_message_append_array(raw, 'y', bytes.data(), bytes.size())) < 0 ||
      (r = sd_bus_send(impl_->bus.get(), raw, nullptr)) < 0 ||
      (r = sd_bus_flush(impl_->bus.get())) < 0) {
    return failure(r);
  }
  return {};
}

Expected<ObserverToken, std::error_code> NotificationCenter::addObserver(
    std::string_view name, NotificationHandler handler) {
  if (name.empty() || name.size() > kMaxNameBytes || name.find('\0') != std::string_view::npos ||
      !handler) {
    return invalid();
  }
  auto observer = std::make_unique<Impl::Observer>();
  observer->owner = impl_.get();
  // The number is used up even if the match below fails, so tokens may have gaps.
  observer->token = impl_->nextToken++;
  observer->name = std::string(name);
  observer->handler = std::move(handler);
  std::string rule = std::string("type='signal',path='") + kNotificationPath + "',interface='" +
                     kNotificationInterface + "',member='" + kNotificationMember + "'";
  if (fitsMatchRule(name)) {
    // Lets the daemon filter by name, so other notifications do not wake this process.
    rule += ",arg0='" + std::string(name) + "'";
  }
  // The synchronous form: when it returns, the bus daemon routes the signals to us.
  const int r = sd_bus_add_match(impl_->bus.get(), &observer->slot, rule.c_str(), &Impl::onSignal,
                                 observer.get());
  if (r < 0) {
    return failure(r);
  }
  const ObserverToken token = observer->token;
  // Moving the unique_ptr leaves the observer at the same address, so the pointer given to sd-bus
  // stays valid.
  impl_->observers.emplace(token, std::move(observer));
  return token;
}

void NotificationCenter::removeObserver(ObserverToken token) {
  auto it = impl_->observers.find(token);
  if (it == impl_->observers.end()) {
    return;
  }
  // Outside a handler the sweep frees the observer right away; inside one, processPending does it
  // after the last step. An unknown token, or one already freed, has returned above.
  it->second->removed = true;
  impl_->sweepRemoved();
}

Expected<int, std::error_code> NotificationCenter::process() { return impl_->processPending(); }

Expected<int, std::error_code> NotificationCenter::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int total = 0;
  for (;;) {
    // Pending work is handled before any waiting, so a zero timeout still makes one full pass.
    auto handled = impl_->processPending();
    if (!handled) {
      return handled;
    }
    total += *handled;
    const auto now = std::chrono::steady_clock::now();
    if (total > 0 || now >= deadline) {
      return total;
    }
    // sd_bus_wait takes a relative time in microseconds. With a 250 ms timeout and 100 ms gone, it
    // gets 150000.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    const int r = sd_bus_wait(impl_->bus.get(), static_cast<std::uint64_t>(left.count()));
    // An interrupted wait is no error; the loop goes round and works out the remaining time
    // afresh, so signals do not extend the deadline.
    if (r < 0 && r != -EINTR) {
      return failure(r);
    }
  }
}

}  // namespace qb::platform::notify
