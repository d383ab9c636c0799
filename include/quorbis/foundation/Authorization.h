/// \file Authorization handles: a right-bearing handle obtained from the authorization service,
/// and its 32-byte external form that travels between processes.
///
/// The external form is only a name for a handle held by the process that made it; rebuilding a
/// handle from it grants nothing by itself. Rights are checked when they are asked for.
#pragma once

#include <quorbis/foundation/Export.h>

#include <array>
#include <cstdint>
#include <span>

struct QBAuthorizationOpaque;
using AuthorizationRef = QBAuthorizationOpaque*;

inline constexpr std::size_t kAuthorizationExternalFormLength = 32;
using AuthorizationExternalForm = std::array<std::uint8_t, kAuthorizationExternalFormLength>;

/// Statuses of the authorization calls (0 is success).
inline constexpr int errAuthorizationSuccess = 0;
inline constexpr int errAuthorizationInvalidRef = -60002;
inline constexpr int errAuthorizationInvalidPointer = -60004;
inline constexpr int errAuthorizationCanceled = -60006;
inline constexpr int errAuthorizationInternal = -60008;
inline constexpr int errAuthorizationExternalizeNotAllowed = -60009;
inline constexpr int errAuthorizationInvalidTag = -60011;

/// A new handle bearing no rights yet.
QB_EXPORT int AuthorizationCreate(AuthorizationRef* out);
/// Frees a handle made by this process. Null is ignored.
QB_EXPORT int AuthorizationFree(AuthorizationRef ref);
/// The external form of a handle.
QB_EXPORT int AuthorizationMakeExternalForm(AuthorizationRef ref, AuthorizationExternalForm* out);
/// A handle from an external form. Fails with errAuthorizationInvalidRef when the form names no
/// handle of this process.
QB_EXPORT int AuthorizationCreateFromExternalForm(std::span<const std::uint8_t> form,
                                                  AuthorizationRef* out);
