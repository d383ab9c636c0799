/// \file Authorization handles: a right-bearing handle obtained from the authorization service,
/// and its 32-byte external form that travels between processes.
///
/// Rights. A process whose effective user is the super-user holds every right. Any other process
/// obtains a right from the system's policy service (polkit's interactive check, for the process
/// itself), and a granted right stays in the handle for a while (five minutes), so the same
/// handle asked again shows no second dialog.
///
/// A grant belongs to the process that obtained it. It is recorded with that process's id, start
/// time and effective user, and it counts only while all three still match: a forked child, or a
/// process that changed its user, asks the policy service again.
///
/// The external form. It is a random 32-byte token that names a handle inside the process that
/// made it; it is no credential. Rebuilding a handle from it in that process gives a second handle
/// on the same rights. A form that is made up, or copied from another process, names nothing here:
/// the rebuild fails with errAuthorizationInvalidRef, and the caller falls back to a fresh handle,
/// whose rights are checked for the process that holds it. Replaying a form therefore never gains
/// a right that the presenting process could not obtain on its own.
///
/// Cancellation. Every way the policy service reports a dismissed dialog comes back as
/// errAuthorizationCanceled; `AuthorizationStatusForCaller` turns that into -128, the status the
/// callers of the profile manager see.
#pragma once

#include <quorbis/foundation/Export.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct QBAuthorizationOpaque;
using AuthorizationRef = QBAuthorizationOpaque*;

inline constexpr std::size_t kAuthorizationExternalFormLength = 32;
using AuthorizationExternalForm = std::array<std::uint8_t, kAuthorizationExternalFormLength>;

/// Statuses of the authorization calls (0 is success).
inline constexpr int errAuthorizationSuccess = 0;
inline constexpr int errAuthorizationInvalidSet = -60001;
inline constexpr int errAuthorizationInvalidRef = -60002;
inline constexpr int errAuthorizationInvalidPointer = -60004;
inline constexpr int errAuthorizationDenied = -60005;
inline constexpr int errAuthorizationCanceled = -60006;
inline constexpr int errAuthorizationInteractionNotAllowed = -60007;
inline constexpr int errAuthorizationInternal = -60008;
inline constexpr int errAuthorizationExternalizeNotAllowed = -60009;
inline constexpr int errAuthorizationInvalidTag = -60011;

/// The status a cancelled request is reported with to the callers of the profile manager.
inline constexpr int kAuthorizationUserCanceledStatus = -128;

/// The administrator right.
inline constexpr std::string_view kAuthorizationRightAdmin = "system.privilege.admin";

/// Options of `AuthorizationCopyRights`.
using AuthorizationFlags = std::uint32_t;
inline constexpr AuthorizationFlags kAuthorizationFlagDefaults = 0;
/// The policy service may ask the user (a password dialog).
inline constexpr AuthorizationFlags kAuthorizationFlagInteractionAllowed = 1u << 0;
/// Rights the handle does not hold yet may be obtained; without it only held rights count.
inline constexpr AuthorizationFlags kAuthorizationFlagExtendRights = 1u << 1;

/// A new handle bearing no rights yet.
QB_EXPORT int AuthorizationCreate(AuthorizationRef* out);
/// Frees a handle made by this process. Null is ignored. Rights are not destroyed: other handles
/// rebuilt from the same external form keep them.
QB_EXPORT int AuthorizationFree(AuthorizationRef ref);
/// The external form of a handle.
QB_EXPORT int AuthorizationMakeExternalForm(AuthorizationRef ref, AuthorizationExternalForm* out);
/// A handle from an external form. Fails with errAuthorizationInvalidRef when the form names no
/// handle of this process.
QB_EXPORT int AuthorizationCreateFromExternalForm(std::span<const std::uint8_t> form,
                                                  AuthorizationRef* out);

/// Asks for every right named in `rights` (names only; no values). All of them are granted or the
/// call fails with the status of the first that is not: errAuthorizationDenied (refused, or not
/// held and `kAuthorizationFlagExtendRights` not given), errAuthorizationCanceled (the user
/// dismissed the dialog), errAuthorizationInteractionNotAllowed (the policy wants to ask but
/// `kAuthorizationFlagInteractionAllowed` was not given, or nobody can be asked),
/// errAuthorizationInvalidSet (a right name that is empty or not made of lower-case letters,
/// digits, '.', '-' and '_'), errAuthorizationInternal (the policy service failed). On success
/// `authorizedRights`, when given, receives the granted names; it is left alone on failure.
///
/// Blocks while a dialog is shown. Safe to call from several threads on different handles.
QB_EXPORT int AuthorizationCopyRights(AuthorizationRef ref, const std::vector<std::string>& rights,
                                      AuthorizationFlags flags,
                                      std::vector<std::string>* authorizedRights = nullptr);

/// -128 for errAuthorizationCanceled (and for -128 itself), any other status unchanged.
inline constexpr int AuthorizationStatusForCaller(int status) {
  return status == errAuthorizationCanceled ? kAuthorizationUserCanceledStatus : status;
}
