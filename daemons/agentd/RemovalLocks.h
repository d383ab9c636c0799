// The locks of stored profiles, as the agent holds them against callers that are not the
// super-user: a record whose document carries a removal password, or "PayloadRemovalDisallowed",
// is deleted or replaced only when the request proves the right to do so.
//
// Two proofs count. The removal password, sent in the request and compared with the stored
// document's in constant time; a wrong one makes the reply wait a second, so that guessing is
// slow. Or the administrator right, which the agent asks the policy service about for the peer
// process itself (its pid and start time, as the kernel reported them for the connection), never
// on the word of the request. The super-user's requests are not judged: the library has applied
// the same rules before sending them.
#pragma once

#include <quorbis/foundation/PlistValue.h>

#include <chrono>
#include <optional>
#include <string>

#include "ServerCaller.h"
#include "Store.h"

namespace qb::agentd {

/// How long a reply waits after a request presented a wrong removal password.
inline constexpr std::chrono::seconds kWrongPasswordDelay{1};

/// Whether a stored document is locked against removal, and by what.
struct DocumentLock {
  bool locked = false;
  /// The removal password that opens it; nothing when only the removal-disallowed flag locks it.
  std::optional<std::string> password;
};

/// The lock of a stored record (its profile dictionary), read as the library reads it: a
/// non-empty removal password locks it; else "PayloadRemovalDisallowed" does.
DocumentLock lockOf(const plist::Dictionary& stored);

/// The judge of one request: hands the store a guard for its write, and asks the policy service
/// at most once, outside the store's lock.
class RemovalLocks {
 public:
  RemovalLocks(const Caller& caller, std::optional<std::string> password);

  /// Runs `write` (a store write given the guard) until it is decided: when a locked record that
  /// the password does not open stops it, the administrator right of the peer is asked for once,
  /// and the write is run again with the answer. Returns the write's outcome; a refusal is
  /// std::errc::operation_not_permitted. For the super-user the write runs unguarded.
  template <typename Write>
  auto run(Write&& write) -> decltype(write(RecordGuard{})) {
    if (caller_.isRoot()) return write(RecordGuard{});
    auto outcome = write(guard());
    if (!outcome && needsAdministrator_ && !administrator_) {
      administrator_ = peerHoldsAdministratorRight();
      if (*administrator_) outcome = write(guard());
    }
    return outcome;
  }

  /// True when a locked record was refused and the request's password did not match it: the
  /// caller delays its reply by kWrongPasswordDelay.
  bool refusedWrongPassword() const { return wrongPassword_ && !(administrator_.value_or(false)); }

 private:
  RecordGuard guard();
  bool peerHoldsAdministratorRight() const;

  const Caller& caller_;
  std::optional<std::string> password_;
  std::optional<bool> administrator_;
  bool needsAdministrator_ = false;
  bool wrongPassword_ = false;
};

}  // namespace qb::agentd
