// A parental-controls service a test scripts: which users have app-launch restrictions and which
// programs may not be launched for them. Installed for the object's life.
#pragma once

#include "platform/base/ScopedOverride.h"
#include "platform/parental/ParentalControls.h"

#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace qb::testing {

// Decides launches from two sets filled by the test: restricted user ids and blocked executables.
// A launch is refused when the user is in the first and the path, compared as an exact string, is
// in the second, so a block applies to restricted users alike and to nobody else. For example,
// after restrict(1000) and block("/bin/a"), user 1000 is refused "/bin/a" but user 1001 is not.
class ScriptedParentalControls final : public qb::platform::ParentalControls {
 public:
  ScriptedParentalControls() : scope_(*this) {}

  void restrict(uid_t uid) {
    std::lock_guard guard(mutex_);
    restricted_.insert(uid);
  }
  void block(std::string executable) {
    std::lock_guard guard(mutex_);
    blocked_.insert(std::move(executable));
  }
  int launchQuestions() const {
    std::lock_guard guard(mutex_);
    return questions_;
  }

  bool available() const override { return true; }
  bool hasAppLaunchRestrictions(uid_t uid) const override {
    std::lock_guard guard(mutex_);
    return restricted_.contains(uid);
  }
  bool mayLaunch(const std::string& executable, uid_t uid, qb::platform::LaunchKind,
                 qb::platform::LaunchRefusal* reason) const override {
    std::lock_guard guard(mutex_);
    ++questions_;
    if (!restricted_.contains(uid) || !blocked_.contains(executable)) return true;
    // Written on refusal only; after a permitted launch the caller's variable keeps its old value.
    if (reason != nullptr) *reason = qb::platform::LaunchRefusal::Blocked;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::set<uid_t> restricted_;
  std::set<std::string> blocked_;
  mutable int questions_ = 0;
  // Stays the last member: it is then built after the mutex and the sets, and destroyed before
  // them.
  qb::platform::ScopedOverride<const qb::platform::ParentalControls> scope_;
};

}  // namespace qb::testing
