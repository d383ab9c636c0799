// Handles and their external forms. A handle's external form is a random 32-byte token that names
// the handle inside this process, so a form made up or copied from another process names nothing
// here and rebuilds no handle.
#include <quorbis/foundation/Authorization.h>
#include <sys/random.h>

#include <cstring>
#include <mutex>
#include <unordered_map>
#include <string>

struct QBAuthorizationOpaque {
  AuthorizationExternalForm token{};
};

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

bool fillRandom(AuthorizationExternalForm& token) {
  std::size_t done = 0;
  while (done < token.size()) {
    const ssize_t n = ::getrandom(token.data() + done, token.size() - done, 0);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int AuthorizationCreate(AuthorizationRef* out) {
  if (out == nullptr) return errAuthorizationInvalidPointer;
  auto* handle = new QBAuthorizationOpaque();
  if (!fillRandom(handle->token)) {
    delete handle;
    return errAuthorizationInternal;
  }
  std::lock_guard lock(gMutex);
  liveHandles()[keyOf(handle->token)] = handle;
  *out = handle;
  return errAuthorizationSuccess;
}

int AuthorizationFree(AuthorizationRef ref) {
  if (ref == nullptr) return errAuthorizationSuccess;
  std::lock_guard lock(gMutex);
  auto it = liveHandles().find(keyOf(ref->token));
  if (it == liveHandles().end() || it->second != ref) return errAuthorizationInvalidRef;
  liveHandles().erase(it);
  delete ref;
  return errAuthorizationSuccess;
}

int AuthorizationMakeExternalForm(AuthorizationRef ref, AuthorizationExternalForm* out) {
  if (ref == nullptr) return errAuthorizationInvalidRef;
  if (out == nullptr) return errAuthorizationInvalidPointer;
  *out = ref->token;
  return errAuthorizationSuccess;
}

int AuthorizationCreateFromExternalForm(std::span<const std::uint8_t> form, AuthorizationRef* out) {
  if (out == nullptr) return errAuthorizationInvalidPointer;
  if (form.size() != kAuthorizationExternalFormLength) return errAuthorizationInvalidRef;
  std::lock_guard lock(gMutex);
  auto it = liveHandles().find(keyOf(form));
  if (it == liveHandles().end()) return errAuthorizationInvalidRef;
  // A second handle on the same rights: freeing one leaves the other usable.
  auto* handle = new QBAuthorizationOpaque();
  if (!fillRandom(handle->token)) {
    delete handle;
    return errAuthorizationInternal;
  }
  liveHandles()[keyOf(handle->token)] = handle;
  *out = handle;
  return errAuthorizationSuccess;
}
