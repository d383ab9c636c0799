/*
 * Keeps the root, the installed replacements and the default services of the process behind one
 * shared mutex. Lookups take it shared and changes take it exclusively, and both release it before
 * returning, so callers go on with a root snapshot or a plain pointer. A replacement is looked up
 * first, and a default counts only when none is installed.
 */
#include "platform/base/ProcessContext.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

namespace qb::platform {
namespace {

// Trailing slashes go, so "/tmp/r//" becomes "/tmp/r"; "/" itself stays because the loop stops at
// one character.
std::string normalised(std::string_view root) {
  std::string r(root.empty() ? "/" : root);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

class MachineClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleepFor(duration span) override { std::this_thread::sleep_for(span); }
};

}  // namespace

Clock& machineClock() {
  static MachineClock clock;
  return clock;
}

ProcessContext& ProcessContext::process() {
  // Never destroyed: threads and exit handlers may still read it while statics go away.
  static auto* context = new ProcessContext();
  return *context;
}

ProcessContext::ProcessContext() {
  // Read once, when the context is made; a later change of the variable has no effect.
  const char* env = std::getenv("QUORBIS_ROOT");
  root_ = std::make_shared<const std::string>(normalised(env != nullptr ? env : "/"));
}

std::shared_ptr<const std::string> ProcessContext::rootSnapshot() const {
  std::shared_lock lock(mutex_);
  return root_;
}

void ProcessContext::setRoot(std::string_view root) {
  // Built before the lock is taken, so readers do not wait for the allocation. Snapshots already
  // handed out keep the old string alive.
  auto next = std::make_shared<const std::string>(normalised(root));
  std::unique_lock lock(mutex_);
  root_ = std::move(next);
}

CallerIdentity ProcessContext::caller() const {
  // typeid ignores the const, so this finds the same slot as an identity installed as plain
  // CallerIdentity.
  if (const CallerIdentity* installed = this->installed<const CallerIdentity>()) return *installed;
  return CallerIdentity{::geteuid(), ::getegid()};
}

Clock& ProcessContext::clock() const {
  if (Clock* installed = this->installed<Clock>()) return *installed;
  return machineClock();
}

void* ProcessContext::slot(std::type_index type) const {
  std::shared_lock lock(mutex_);
  const auto found = replacements_.find(type);
  return found != replacements_.end() ? found->second : nullptr;
}

// Null erases the entry instead of storing it. The map does not own replacements, so each must
// outlive its installation; the returned pointer lets the caller put the previous one back.
void* ProcessContext::exchange(std::type_index type, void* replacement) {
  std::unique_lock lock(mutex_);
  void* previous = nullptr;
  if (const auto found = replacements_.find(type); found != replacements_.end()) {
    previous = found->second;
    if (replacement == nullptr) {
      replacements_.erase(found);
    } else {
      found->second = replacement;
    }
  } else if (replacement != nullptr) {
    replacements_.emplace(type, replacement);
  }
  return previous;
}

void* ProcessContext::madeDefault(std::type_index type) const {
  std::shared_lock lock(mutex_);
  const auto found = defaults_.find(type);
  return found != defaults_.end() ? found->second.get() : nullptr;
}

void* ProcessContext::keepDefault(std::type_index type, std::shared_ptr<void> made) {
  std::unique_lock lock(mutex_);
  // When two threads made one at once, the first kept wins and the other goes.
  return defaults_.try_emplace(type, std::move(made)).first->second.get();
}

}  // namespace qb::platform
