// The policy service behind the authorization handles: who decides whether a process that is not
// the super-user may have a right. On Linux that is polkit, asked with `pkcheck` for the calling
// process; tests install a scripted backend instead.
#pragma once

#include <quorbis/foundation/Expected.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qb::platform {

/// A process as the policy service knows it. The start time tells a process apart from a later
/// one that got the same id.
struct AuthorizationSubject {
  pid_t pid = 0;
  std::uint64_t startTime = 0;  ///< clock ticks after boot, field 22 of /proc/<pid>/stat
  uid_t effectiveUid = 0;
  bool operator==(const AuthorizationSubject&) const = default;
};

/// The calling process, read now (not cached: a fork or a change of user makes a new subject).
Expected<AuthorizationSubject, std::error_code> currentAuthorizationSubject();

/// The start time of the text of a /proc/<pid>/stat file: field 22, counted after the command
/// name, which is in parentheses and may itself hold spaces and parentheses. Nothing when the text
/// is not of that shape.
std::optional<std::uint64_t> parseProcStatStartTime(std::string_view statText);

enum class Interaction { NotAllowed, Allowed };

/// What the policy service answered for one right.
enum class PolicyAnswer {
  Granted,
  Denied,
  Canceled,             ///< the user dismissed the dialog
  InteractionRequired,  ///< the policy would ask, but asking was not allowed or nobody can answer
  Unavailable,          ///< no policy service on this machine
  Failed,               ///< the policy service could not decide
};

class AuthorizationBackend {
 public:
  virtual ~AuthorizationBackend() = default;
  /// Whether `subject` may have `right` (a checked name, see `isValidRightName`). May block on a
  /// dialog when interaction is allowed.
  virtual PolicyAnswer check(const AuthorizationSubject& subject, std::string_view right,
                             Interaction interaction) = 0;
};

/// Lower-case letters, digits, '.', '-' and '_', not empty, not starting with '.' or '-'. Such a
/// name cannot be taken for an option or a path by the policy service's tools.
bool isValidRightName(std::string_view right);

/// The polkit action of a right: "com.zorvane.quorbis." followed by the right's name.
std::string polkitActionForRight(std::string_view right);

/// The answer of a finished `pkcheck` run, from its exit status and what it printed on standard
/// output ("key=value" lines of details).
PolicyAnswer classifyPkcheckResult(int exitStatus, std::string_view output);

/// polkit through its `pkcheck` program, run without a shell and with a minimal environment.
class PolkitAuthorizationBackend final : public AuthorizationBackend {
 public:
  /// Looks for pkcheck at the usual absolute paths; none found means `Unavailable`.
  PolkitAuthorizationBackend();
  explicit PolkitAuthorizationBackend(std::string pkcheckPath);
  PolicyAnswer check(const AuthorizationSubject& subject, std::string_view right,
                     Interaction interaction) override;

 private:
  std::string pkcheck_;
};

/// How long a granted right stays in a handle.
inline constexpr std::chrono::seconds kDefaultGrantLifetime{300};

/// The backend in use: the one installed in the process context (a test's
/// `ScopedOverride<AuthorizationBackend>`), else polkit. Grants expire on the context's clock.
AuthorizationBackend& authorizationBackend();

}  // namespace qb::platform
