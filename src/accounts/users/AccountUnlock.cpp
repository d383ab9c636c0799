/*
 * Zeroes the failed-login fields in a local user's stored password policy. The entry point checks
 * for the super-user, gets the record through LocalUserRecordFromName, parses the first policy
 * value it finds, changes the parsed copy in memory and writes the whole policy back as a binary
 * property list. The directory is written only when at least one of the two fields was present,
 * and no state is kept between calls.
 */
#include <quorbis/accounts/AccountUnlock.h>
#include <quorbis/foundation/JXErrorCodes.h>
#include <quorbis/foundation/PlistCodec.h>

#include <unistd.h>

#include <string>

#include "accounts/users/LocalUsers.h"
#include "foundation/log/Log.h"
#include "platform/base/ProcessContext.h"

namespace {

using qb::LogLevel;
using qb::logMessage;
namespace plist = qb::plist;

constexpr std::string_view kFailedLoginCount = "failedLoginCount";
constexpr std::string_view kFailedLoginTimestamp = "failedLoginTimestamp";

// The stored policy: data holding a property list in any form, or its text.
std::optional<plist::Value> parsePolicy(const plist::Value& stored) {
  // Data and text both end up as one byte view into `stored`, so a single read serves either; a
  // value of another type has no bytes to parse and gives none.
  std::span<const std::uint8_t> bytes;
  if (const auto* data = stored.asData()) {
    bytes = data->bytes();
  } else if (const auto* text = stored.asString()) {
    bytes = {reinterpret_cast<const std::uint8_t*>(text->data()), text->size()};
  } else {
    return std::nullopt;
  }
  auto parsed = plist::read(bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string describe(const plist::Value& value) {
  auto xml = plist::writeXml(value);
  return xml ? std::string(xml->begin(), xml->end()) : std::string("(unprintable)");
}

// Passes the result through so that each exit after the caller check logs its outcome in the same
// statement that returns it.
bool finish(bool success) {
  logMessage(LogLevel::Debug, "QB_UnlockUserAccount: success = %d", success ? 1 : 0);
  return success;
}

}  // namespace

bool QB_UnlockUserAccount(std::string_view userName, std::optional<JXError>* error) {
  // Comes before the lookup, so a caller without root neither touches the directory nor learns
  // whether the user exists.
  if (!qb::platform::ProcessContext::process().caller().isSuperUser()) {
    logMessage(LogLevel::Failure, "QB_UnlockUserAccount must be called from root");
    qb::setError(error, JXError(std::string(qb::kHXOSStatusErrorDomain), -54));
    return false;
  }
  // An unknown user and a failed directory query both arrive here as none, so both are reported as
  // -43; the log tells them apart.
  const auto record = qb::accounts::LocalUserRecordFromName(userName);
  if (!record) {
    qb::setError(error,
                 JXError::JXErrorWithDomain(qb::kHXOSStatusErrorDomain, -43,
                                            std::string_view("Unable to find user"), std::nullopt));
    return finish(false);
  }
  const std::string name(userName);
  // The account policy data is consulted only when the options attribute has no values at all.
  // With both empty there is nothing to clear, which counts as success.
  auto values = record->values(qb::platform::kAttrPasswordPolicyOptions);
  if (values.empty()) {
    logMessage(LogLevel::Debug,
               "QB_UnlockUserAccount: didn't find PasswordPolicyOptions for user: %s.",
               name.c_str());
    values = record->values(qb::platform::kAttrAccountPolicyData);
    logMessage(LogLevel::Debug, "QB_UnlockUserAccount: accountPolicyData was%s found",
               values.empty() ? " NOT" : "");
  }
  if (values.empty()) return finish(true);

  auto policy = parsePolicy(values.front());
  if (policy) {
    logMessage(LogLevel::Debug, "QB_UnlockUserAccount: cur policy = \n%s",
               describe(*policy).c_str());
  }
  // Points into `policy` rather than at a copy, so the changes below are what gets logged and
  // encoded afterwards.
  plist::Dictionary* dictionary = policy ? policy->asDictionary() : nullptr;
  bool reset = false;
  if (dictionary != nullptr) {
    // Only keys already present are zeroed, never added: a policy with failedLoginCount 5 and no
    // timestamp becomes count 0, still without a timestamp, and `reset` is true.
    for (std::string_view key : {kFailedLoginCount, kFailedLoginTimestamp}) {
      if (dictionary->contains(key)) {
        dictionary->set(key, plist::Value(0));
        reset = true;
      }
    }
  }
  if (!reset) return finish(true);

  logMessage(LogLevel::Debug, "QB_UnlockUserAccount: new policy = \n%s", describe(*policy).c_str());
  auto bytes = plist::writeBinary(*policy);
  if (!bytes) return finish(false);

  // Written back to the policy-options attribute whichever attribute it came from: that is the
  // one the login checks read first.
  auto written = qb::platform::userDirectory().setUserAttribute(
      *record, qb::platform::kAttrPasswordPolicyOptions,
      {plist::Value(plist::Data(std::move(*bytes)))});
  if (!written) {
    const std::error_code why = written.error();
    logMessage(LogLevel::Failure, "QB_UnlockUserAccount: writing the policy of %s failed: %d (%s)",
               name.c_str(), why.value(), why.message().c_str());
    qb::setError(error, JXError::JXErrorWithDomain(qb::kHXOSStatusErrorDomain, why.value(),
                                                   std::string_view(why.message()), std::nullopt));
    return finish(false);
  }
  return finish(true);
}
