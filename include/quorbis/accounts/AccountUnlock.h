/// \file Unlocking a local account that too many failed logins have locked.
#pragma once

#include <quorbis/foundation/Export.h>
#include <quorbis/foundation/JXError.h>

#include <optional>
#include <string_view>

/// Resets the failed-login counters ("failedLoginCount", "failedLoginTimestamp") of the password
/// policy of the local user `userName` to 0, leaving every other policy key as it was, and stores
/// the policy in the record's password-policy-options attribute (also when it was read from the
/// older account-policy data). Only local accounts are searched.
///
/// Requires the effective user id 0. Returns false with an "HXOSStatusErrorDomain" error in
/// `*error` (when given): -54 for a caller that is not the super-user, -43 "Unable to find user"
/// for no such local user, or the directory's error when the policy cannot be written. A user
/// without a policy, or whose policy holds neither counter, has nothing to unlock: true, and
/// nothing is written.
QB_EXPORT bool QB_UnlockUserAccount(std::string_view userName,
                                    std::optional<JXError>* QB_NULLABLE error = nullptr);
