// Parental controls from malcontent's app filter, where the library was there to build with and
// the system bus answers for the filter.
#pragma once

#include <memory>
#include <mutex>

#include "platform/parental/ParentalControls.h"

namespace qb::platform {

class MalcontentParentalControls final : public ParentalControls {
 public:
  /// The service, or null when it cannot be reached (no library, no bus, no accountsservice).
  static std::unique_ptr<ParentalControls> open();
  ~MalcontentParentalControls() override;

  bool available() const override { return true; }
  bool hasAppLaunchRestrictions(uid_t uid) const override;
  bool mayLaunch(const std::string& executable, uid_t uid, LaunchKind kind,
                 LaunchRefusal* reason) const override;

 private:
  struct Impl;
  explicit MalcontentParentalControls(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  // One manager, asked from any thread.
  mutable std::mutex mutex_;
};

}  // namespace qb::platform
