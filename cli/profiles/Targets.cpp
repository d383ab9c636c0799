/*
 * Turns a user name into a Target and tells for whom an installed profile is filed. The device is
 * represented by absence: a Target without a user, or a profile without a GUID or with the marker
 * below.
 */
#include "Targets.h"

#include "Printable.h"

namespace qb::profiles {
namespace {

constexpr std::string_view kDeviceGUID = "_computerlevel";

}  // namespace

std::string Target::describe() const {
  return user ? "user '" + printable(user->shortName()) + "'" : std::string("the device");
}

// Without a name the result is the device and `failure` is untouched. With a name `failure` must
// not be null, because it is filled in without a check.
std::optional<Target> resolveTarget(const std::string* userName, Failure* failure) {
  Target target;
  if (userName == nullptr) return target;
  std::optional<JXError> error;
  target.user = QBUserRecord::recordWithName(*userName, &error);
  if (!target.user) {
    failure->subject = "user '" + *userName + "'";
    // An error means the lookup itself failed; no record and no error means the user does not
    // exist.
    if (error) {
      failure->kind = FailureKind::Failed;
      failure->reason = "the directory could not be asked";
      failure->error = error;
    } else {
      failure->kind = FailureKind::NotFound;
      failure->reason = "no such user";
    }
    return std::nullopt;
  }
  return target;
}

bool isDeviceProfile(const QBProfile& profile) {
  const std::optional<std::string>& guid = profile.assignedUserGUID();
  return !guid || *guid == kDeviceGUID;
}

std::string installedFor(const QBProfile& profile) {
  // Also guarantees that the GUID dereferenced at the end is present.
  if (isDeviceProfile(profile)) return "the device";
  const std::optional<std::string>& name = profile.assignedUserName();
  // A name equal to the device marker is not shown as a user name; the GUID is used instead.
  if (name && *name != kDeviceGUID) return "user '" + printable(*name) + "'";
  return "user " + printable(*profile.assignedUserGUID());
}

}  // namespace qb::profiles
