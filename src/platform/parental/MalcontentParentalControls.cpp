// Parental controls from malcontent: the user's app filter, which accountsservice keeps and
// libmalcontent reads over the system bus.
#include "platform/parental/MalcontentParentalControls.h"

#if defined(QUORBIS_HAVE_MALCONTENT)

#include <libmalcontent/malcontent.h>
#include <unistd.h>

namespace qb::platform {
namespace {

// The user's filter, or null when it cannot be had (no accountsservice, no such user, refused).
MctAppFilter* appFilter(MctManager* manager, uid_t uid) {
  GError* error = nullptr;
  MctAppFilter* filter =
      mct_manager_get_app_filter(manager, uid, MCT_MANAGER_GET_VALUE_FLAGS_NONE, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return filter;
}

}  // namespace

struct MalcontentParentalControls::Impl {
  GDBusConnection* bus = nullptr;
  MctManager* manager = nullptr;
};

std::unique_ptr<ParentalControls> MalcontentParentalControls::open() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) g_error_free(error);
    return nullptr;
  }
  MctManager* manager = mct_manager_new(bus);
  // A machine whose bus does not answer for the app filter has no parental controls to speak of.
  MctAppFilter* probe = appFilter(manager, ::getuid());
  if (probe == nullptr) {
    g_object_unref(manager);
    g_object_unref(bus);
    return nullptr;
  }
  mct_app_filter_unref(probe);
  auto impl = std::make_unique<Impl>();
  impl->bus = bus;
  impl->manager = manager;
  return std::unique_ptr<ParentalControls>(new MalcontentParentalControls(std::move(impl)));
}

MalcontentParentalControls::MalcontentParentalControls(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

MalcontentParentalControls::~MalcontentParentalControls() {
  g_object_unref(impl_->manager);
  g_object_unref(impl_->bus);
}

bool MalcontentParentalControls::hasAppLaunchRestrictions(uid_t uid) const {
  std::lock_guard guard(mutex_);
  MctAppFilter* filter = appFilter(impl_->manager, uid);
  if (filter == nullptr) return false;
  const bool enabled = mct_app_filter_is_enabled(filter);
  mct_app_filter_unref(filter);
  return enabled;
}

bool MalcontentParentalControls::mayLaunch(const std::string& executable, uid_t uid, LaunchKind,
                                           LaunchRefusal* reason) const {
  std::lock_guard guard(mutex_);
  MctAppFilter* filter = appFilter(impl_->manager, uid);
  if (filter == nullptr) return true;
  const bool allowed = mct_app_filter_is_path_allowed(filter, executable.c_str());
  mct_app_filter_unref(filter);
  if (!allowed && reason != nullptr) *reason = LaunchRefusal::Blocked;
  return allowed;
}

}  // namespace qb::platform

#else

namespace qb::platform {

struct MalcontentParentalControls::Impl {};

std::unique_ptr<ParentalControls> MalcontentParentalControls::open() { return nullptr; }

}  // namespace qb::platform

#endif
