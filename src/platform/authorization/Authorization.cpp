// Handles, their external forms and their rights.
//
// A handle's external form is a random 32-byte token that names the handle inside this process,
// so a form made up or copied from another process names nothing here and rebuilds no handle.
// Handles rebuilt from one form share one set of grants. Each grant records the process (id,
// start time, effective user) that obtained it and counts only for that process, and only for a
// limited time: a forked child inherits the memory, not the rights.
#include <quorbis/foundation/Authorization.h>

#include "platform/authorization/AuthorizationBackend.h"
#include "platform/base/ProcessContext.h"

#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

using Clock = std::chrono::steady_clock;

struct Grant {
  std::string right;
  qb::platform::AuthorizationSubject subject;
  Clock::time_point expires;
};

struct GrantSet {
  std::vector<Grant> grants;
};

}  // namespace

struct QBAuthorizationOpaque {
  QBAuthorizationExternalForm token{};
  std::shared_ptr<GrantSet> rights;
};

namespace qb::platform {

AuthorizationBackend& authorizationBackend() {
  return ProcessContext::process().service<AuthorizationBackend>(
      [] { return std::make_unique<PolkitAuthorizationBackend>(); });
}

}  // namespace qb::platform

namespace {

std::mutex gMutex;

// Handles alive in this process, by their token.
std::unordered_map<std::string, QBAuthorizationOpaque*>& liveHandles() {
  static auto* handles = new std::unordered_map<std::string, QBAuthorizationOpaque*>();
  return *handles;
}

std::string keyOf(std::span<const std::uint8_t> form) {
  return {reinterpret_cast<const char*>(form.data()), form.size()};
}

bool fillRandom(QBAuthorizationExternalForm& token) {
  std::size_t done = 0;
  while (done < token.size()) {
    const ssize_t n = ::getrandom(token.data() + done, token.size() - done, 0);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A new handle on `rights`, registered under a fresh token. Called with gMutex held.
int registerHandle(std::shared_ptr<GrantSet> rights, AuthorizationRef* out) {
  auto handle = std::make_unique<QBAuthorizationOpaque>();
  // A token that is already taken would let one handle shadow another; draw again.
  do {
    if (!fillRandom(handle->token)) return kQBAuthorizationStatusInternal;
  } while (liveHandles().contains(keyOf(handle->token)));
  handle->rights = std::move(rights);
  std::string key = keyOf(handle->token);
  *out = handle.get();
  liveHandles()[std::move(key)] = handle.release();
  return kQBAuthorizationStatusSuccess;
}

bool isLive(AuthorizationRef ref) {
  auto it = liveHandles().find(keyOf(ref->token));
  return it != liveHandles().end() && it->second == ref;
}

// Whether `rights` holds `right` for `subject` now. Drops grants that ran out. gMutex held.
bool holds(GrantSet& rights, std::string_view right,
           const qb::platform::AuthorizationSubject& subject, Clock::time_point now) {
  std::erase_if(rights.grants, [now](const Grant& g) { return g.expires <= now; });
  for (const Grant& g : rights.grants) {
    if (g.right == right && g.subject == subject) return true;
  }
  return false;
}

int statusFor(qb::platform::PolicyAnswer answer) {
  using qb::platform::PolicyAnswer;
  switch (answer) {
    case PolicyAnswer::Granted:
      return kQBAuthorizationStatusSuccess;
    case PolicyAnswer::Denied:
    case PolicyAnswer::Unavailable:  // no policy service: nobody but the super-user has rights
      return kQBAuthorizationStatusDenied;
    case PolicyAnswer::Canceled:
      return kQBAuthorizationStatusCanceled;
    case PolicyAnswer::InteractionRequired:
      return kQBAuthorizationStatusInteractionNotAllowed;
    case PolicyAnswer::Failed:
      break;
  }
  return kQBAuthorizationStatusInternal;
}

// One right for the calling process.
int copyRight(AuthorizationRef ref, const std::string& right, QBAuthorizationFlags flags,
              const qb::platform::AuthorizationSubject& subject) {
  if (subject.effectiveUid == 0) return kQBAuthorizationStatusSuccess;  // the super-user holds all
  std::shared_ptr<GrantSet> rights;
  {
    std::lock_guard lock(gMutex);
    if (!isLive(ref)) return kQBAuthorizationStatusInvalidRef;
    if (holds(*ref->rights, right, subject,
              qb::platform::ProcessContext::process().clock().now())) {
      return kQBAuthorizationStatusSuccess;
    }
    rights = ref->rights;
  }
  if ((flags & kQBAuthorizationFlagExtendRights) == 0) return kQBAuthorizationStatusDenied;

  // Not under the lock: the check may wait for the user for as long as a dialog is open.
  const auto interaction = (flags & kQBAuthorizationFlagInteractionAllowed) != 0
                               ? qb::platform::Interaction::Allowed
                               : qb::platform::Interaction::NotAllowed;
  const int status =
      statusFor(qb::platform::authorizationBackend().check(subject, right, interaction));
  if (status != kQBAuthorizationStatusSuccess) return status;

  std::lock_guard lock(gMutex);
  rights->grants.push_back(Grant{
      right, subject,
      qb::platform::ProcessContext::process().clock().now() + qb::platform::kDefaultGrantLifetime});
  return kQBAuthorizationStatusSuccess;
}

}  // namespace

int QBAuthorizationCreate(AuthorizationRef* out) {
  if (out == nullptr) return kQBAuthorizationStatusInvalidPointer;
  std::lock_guard lock(gMutex);
  return registerHandle(std::make_shared<GrantSet>(), out);
}

int QBAuthorizationFree(AuthorizationRef ref) {
  if (ref == nullptr) return kQBAuthorizationStatusSuccess;
  std::lock_guard lock(gMutex);
  if (!isLive(ref)) return kQBAuthorizationStatusInvalidRef;
  liveHandles().erase(keyOf(ref->token));
  delete ref;
  return kQBAuthorizationStatusSuccess;
}

int QBAuthorizationMakeExternalForm(AuthorizationRef ref, QBAuthorizationExternalForm* out) {
  if (ref == nullptr) return kQBAuthorizationStatusInvalidRef;
  if (out == nullptr) return kQBAuthorizationStatusInvalidPointer;
  std::lock_guard lock(gMutex);
  if (!isLive(ref)) return kQBAuthorizationStatusInvalidRef;
  *out = ref->token;
  return kQBAuthorizationStatusSuccess;
}

int QBAuthorizationCreateFromExternalForm(std::span<const std::uint8_t> form,
                                          AuthorizationRef* out) {
  if (out == nullptr) return kQBAuthorizationStatusInvalidPointer;
  if (form.size() != kQBAuthorizationExternalFormLength) return kQBAuthorizationStatusInvalidRef;
  std::lock_guard lock(gMutex);
  auto it = liveHandles().find(keyOf(form));
  if (it == liveHandles().end()) return kQBAuthorizationStatusInvalidRef;
  // A second handle on the same rights: freeing one leaves the other usable.
  return registerHandle(it->second->rights, out);
}

int QBAuthorizationCopyRights(AuthorizationRef ref, const std::vector<std::string>& rights,
                              QBAuthorizationFlags flags,
                              std::vector<std::string>* authorizedRights) {
  if (ref == nullptr) return kQBAuthorizationStatusInvalidRef;
  for (const std::string& right : rights) {
    if (!qb::platform::isValidRightName(right)) return kQBAuthorizationStatusInvalidSet;
  }
  {
    std::lock_guard lock(gMutex);
    if (!isLive(ref)) return kQBAuthorizationStatusInvalidRef;
  }
  const auto subject = qb::platform::currentAuthorizationSubject();
  if (!subject) return kQBAuthorizationStatusInternal;
  for (const std::string& right : rights) {
    const int status = copyRight(ref, right, flags, *subject);
    if (status != kQBAuthorizationStatusSuccess) return status;
  }
  if (authorizedRights != nullptr) *authorizedRights = rights;
  return kQBAuthorizationStatusSuccess;
}
