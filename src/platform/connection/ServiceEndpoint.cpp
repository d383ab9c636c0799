/*
 * Works out which service namespace and name a process uses, and turns the registry's connect,
 * listen and accept calls into results that carry either a descriptor or an errno. The namespace
 * comes from the environment or the effective uid, and listenOn hands it to the registry as a
 * single number. Connecting takes no namespace, because the lookup form alone tells the registry
 * where to search. Nothing is cached here, so a changed environment shows at the next call that
 * reads it.
 */
#include "platform/connection/ServiceEndpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/base/SystemError.h"
#include "platform/process/ProcessPath.h"
#include "platform/registry/ServiceRegistry.h"

namespace qb::platform::connection {
namespace {

// Ten digits are enough for 4294967295 and keep the sum far inside 64 bits, so the loop cannot
// overflow and one range check at the end is enough.
std::optional<uid_t> parseUid(std::string_view text) {
  if (text.empty() || text.size() > 10) {
    return std::nullopt;
  }
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // The highest uid accepted is 4294967294, since the next value is (uid_t)-1, which stands for no
  // user.
  if (value >= static_cast<uid_t>(-1)) {
    return std::nullopt;
  }
  return static_cast<uid_t>(value);
}

}  // namespace

std::string ServiceNamespace::identifier() const {
  return system ? std::string("system") : "user/" + std::to_string(uid);
}

std::string ServiceNamespace::folder() const {
  return system ? registry::systemNamespacePath() : registry::userNamespacePath(uid);
}

Expected<ServiceNamespace, std::error_code> currentServiceNamespace() {
  const char* setting = std::getenv("QUORBIS_SERVICE_NAMESPACE");
  // An empty variable counts as unset, but an unknown value fails instead of falling back to the
  // default: "user/1000" gives uid 1000, while "user/" and "user/10a" end in EINVAL.
  if (setting == nullptr || *setting == '\0') {
    const uid_t euid = ::geteuid();
    return euid == 0 ? ServiceNamespace::systemNamespace() : ServiceNamespace::forUser(euid);
  }
  std::string_view text(setting);
  if (text == "system") {
    return ServiceNamespace::systemNamespace();
  }
  if (text == "user") {
    return ServiceNamespace::forUser(::geteuid());
  }
  if (text.starts_with("user/")) {
    if (auto uid = parseUid(text.substr(5))) {
      return ServiceNamespace::forUser(*uid);
    }
  }
  return errnoFailure(EINVAL);
}

ServiceNamespace parentServiceNamespace(const ServiceNamespace&) {
  return ServiceNamespace::systemNamespace();
}

bool isValidServiceName(std::string_view name) { return registry::isValidServiceName(name); }

std::string ownServiceName() {
  if (const char* setting = std::getenv("QUORBIS_SERVICE_NAME");
      setting != nullptr && *setting != '\0') {
    // An invalid setting gives an empty name and does not fall back to the executable's name.
    return isValidServiceName(setting) ? std::string(setting) : std::string();
  }
  auto path = process::executablePathOfProcess(::getpid());
  if (!path) {
    return {};
  }
  // Without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole path is taken.
  std::string name = path->substr(path->rfind('/') + 1);
  return isValidServiceName(name) ? name : std::string();
}

Expected<UniqueFd, std::error_code> connectToService(std::string_view name, LookupForm form) {
  auto found =
      registry::lookUp(name, form == LookupForm::Privileged ? registry::LookupForm::Privileged
                                                            : registry::LookupForm::Ordinary);
  switch (found.status) {
    case registry::kLookupSuccess:
      return std::move(found.connection);
    case registry::kLookupNotPrivileged:
      return errnoFailure(EPERM);
    case registry::kLookupInvalidName:
      return errnoFailure(EINVAL);
    default:
      return errnoFailure(ENOENT);
  }
}

Expected<Listening, std::error_code> listenOn(std::string_view name, const ServiceNamespace& ns) {
  // The number -1 selects the system namespace, which keeps it distinct from the per-user
  // namespace of uid 0.
  auto listening = registry::listenOn(name, ns.system ? -1L : static_cast<long>(ns.uid));
  if (listening.error != 0) {
    // Accepts an error number of either sign, so callers see a positive errno.
    return errnoFailure(listening.error < 0 ? -listening.error : listening.error);
  }
  // The loop accepts until nothing is waiting, so the listener must not block.
  int flags = ::fcntl(listening.listener.get(), F_GETFL);
  // F_SETFL replaces the status flags, so the current ones are read first and kept.
  if (flags < 0 || ::fcntl(listening.listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return errnoFailure(errno);
  }
  return Listening{std::move(listening.listener), std::move(listening.path),
                   std::move(listening.lock), listening.activated};
}

Expected<UniqueFd, std::error_code> acceptConnection(int listener) {
  auto accepted = registry::acceptConnection(listener);
  if (accepted.error != 0) {
    return errnoFailure(accepted.error < 0 ? -accepted.error : accepted.error);
  }
  return std::move(accepted.connection);
}

}  // namespace qb::platform::connection
