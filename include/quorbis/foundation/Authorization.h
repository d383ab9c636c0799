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
/// the rebuild fails with kQBAuthorizationStatusInvalidRef, and the caller falls back to a fresh
/// handle, whose rights are checked for the process that holds it. Replaying a form therefore never
/// gains a right that the presenting process could not obtain on its own.
///
/// Cancellation. Every way the policy service reports a dismissed dialog comes back as
/// kQBAuthorizationStatusCanceled; `QBAuthorizationStatusForCaller` turns that into -128, the
/// status the callers of the profile manager see.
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

inline constexpr std::size_t kQBAuthorizationExternalFormLength = 32;
using QBAuthorizationExternalForm = std::array<std::uint8_t, kQBAuthorizationExternalFormLength>;

/// Statuses of the authorization calls (0 is success).
inline constexpr int kQBAuthorizationStatusSuccess = 0;
inline constexpr int kQBAuthorizationStatusInvalidSet = -60001;
inline constexpr int kQBAuthorizationStatusInvalidRef = -60002;
inline constexpr int kQBAuthorizationStatusInvalidPointer = -60004;
inline constexpr int kQBAuthorizationStatusDenied = -60005;
inline constexpr int kQBAuthorizationStatusCanceled = -60006;
inline constexpr int kQBAuthorizationStatusInteractionNotAllowed = -60007;
inline constexpr int kQBAuthorizationStatusInternal = -60008;
inline constexpr int kQBAuthorizationStatusExternalizeNotAllowed = -60009;
inline constexpr int kQBAuthorizationStatusInvalidTag = -60011;

/// The status a cancelled request is reported with to the callers of the profile manager.
inline constexpr int kQBCanceledStatusForCaller = -128;

/// The administrator right.
inline constexpr std::string_view kQBAuthorizationRightAdmin = "system.privilege.admin";

/// Options of `QBAuthorizationCopyRights`.
using QBAuthorizationFlags = std::uint32_t;
inline constexpr QBAuthorizationFlags kQBAuthorizationFlagDefaults = 0;
/// The policy service may ask the user (a password dialog).
inline constexpr QBAuthorizationFlags kQBAuthorizationFlagInteractionAllowed = 1u << 0;
/// Rights the handle does not hold yet may be obtained; without it only held rights count.
inline constexpr QBAuthorizationFlags kQBAuthorizationFlagExtendRights = 1u << 1;

/// A new handle bearing no rights yet.
QB_EXPORT int QBAuthorizationCreate(AuthorizationRef* out);
/// Frees a handle made by this process. Null is ignored. Rights are not destroyed: other handles
/// rebuilt from the same external form keep them.
QB_EXPORT int QBAuthorizationFree(AuthorizationRef ref);
/// The external form of a handle.
QB_EXPORT int QBAuthorizationMakeExternalForm(AuthorizationRef ref,
                                              QBAuthorizationExternalForm* out);
/// A handle from an external form. Fails with kQBAuthorizationStatusInvalidRef when the form names
/// no handle of this process.
QB_EXPORT int QBAuthorizationCreateFromExternalForm(std::span<const std::uint8_t> form,
                                                    AuthorizationRef* out);

/// Asks for every right named in `rights` (names only; no values). All of them are granted or the
/// call fails with the status of the first that is not: kQBAuthorizationStatusDenied (refused, or
/// not held and `kQBAuthorizationFlagExtendRights` not given), kQBAuthorizationStatusCanceled (the
/// user dismissed the dialog), kQBAuthorizationStatusInteractionNotAllowed (the policy wants to ask
/// but `kQBAuthorizationFlagInteractionAllowed` was not given, or nobody can be asked),
/// kQBAuthorizationStatusInvalidSet (a right name that is empty or not made of lower-case letters,
/// digits, '.', '-' and '_'), kQBAuthorizationStatusInternal (the policy service failed). On
/// success `authorizedRights`, when given, receives the granted names; it is left alone on failure.
///
/// Blocks while a dialog is shown. Safe to call from several threads on different handles.
QB_EXPORT int QBAuthorizationCopyRights(AuthorizationRef ref,
                                        const std::vector<std::string>& rights,
                                        QBAuthorizationFlags flags,
                                        std::vector<std::string>* authorizedRights = nullptr);

/// -128 for kQBAuthorizationStatusCanceled (and for -128 itself), any other status unchanged.
inline constexpr int QBAuthorizationStatusForCaller(int status) {
  return status == kQBAuthorizationStatusCanceled ? kQBCanceledStatusForCaller : status;
}
