/// \file Results and errors across process boundaries: the status entries of a service reply,
/// the cleaning of an error's user info for a reply, the archive of an error that survives secure
/// decoding, and the secure unarchiver.
///
/// A reply dictionary holds objects (`qb::archive::ObjectDictionary`): it travels as a keyed
/// archive, so besides property-list values it may carry URLs and nulls.
#pragma once

#include <quorbis/foundation/ArchiveObject.h>
#include <quorbis/foundation/Export.h>
#include <quorbis/foundation/JXError.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/// The status entries of a reply: a boolean (absent reads as false) and the error dictionary
/// {"domain", "code", "userInfo"} (absent when there is no error).
inline constexpr std::string_view kQBKOVISuccessKey = "__Success__";
inline constexpr std::string_view kQBKOVIErrorKey = "__Error__";
inline constexpr std::string_view kQBKOVIErrorDomainKey = "domain";
inline constexpr std::string_view kQBKOVIErrorCodeKey = "code";
inline constexpr std::string_view kQBKOVIErrorUserInfoKey = "userInfo";

/// User-info entries that never leave the process in a reply: the peer trust of a failing
/// address and the certificate chains of a connection (the underlying error is dropped too).
inline constexpr std::string_view HXErrorFailingAddressPeerTrustKey =
    "HXErrorFailingAddressPeerTrustKey";
inline constexpr std::string_view HXErrorPeerCertificateChainKey = "HXErrorPeerCertificateChainKey";
inline constexpr std::string_view HXErrorClientCertificateChainKey =
    "HXErrorClientCertificateChainKey";

/// Writes "__Success__" and, for an error, "__Error__" with the error's domain, code and cleaned
/// user info (without the underlying error and the trust and chain entries). No error removes
/// "__Error__". An error without user info gives no "userInfo" entry; one whose user info held
/// only removed entries gives an empty one.
QB_EXPORT void QB_SetKOVISuccess(qb::archive::ObjectDictionary& reply, bool success,
                                 const JXError* QB_NULLABLE error);

/// The truth of "__Success__" (absent: false). On failure, and only when `error` is given, the
/// slot receives the error of "__Error__" (when its "domain" is a non-empty string) or is cleared.
QB_EXPORT bool QB_GetKOVISuccess(const qb::archive::ObjectDictionary& reply,
                                 std::optional<JXError>* QB_NULLABLE error);

/// Copies both status entries from `source`; an entry absent there is removed from `destination`.
QB_EXPORT void QB_TransferKOVISuccess(qb::archive::ObjectDictionary& destination,
                                      const qb::archive::ObjectDictionary& source);

/// `value` made fit for a reply: dates, numbers, data, strings, URLs and nulls as they are;
/// arrays and dictionaries rebuilt of cleaned members; anything else replaced by the string
/// "<CLEANED_FOR_KOVI>" followed by its description. A dictionary entry whose value changed is
/// renamed "CLEANED_FOR_KOVI_<key>". None gives none.
QB_EXPORT std::optional<qb::archive::Object> CleanHXErrorUserInfoValueForKOVI(
    const qb::archive::Object* QB_NULLABLE value);

/// `value` without the objects that are not instances of `allowedClasses`: arrays and
/// dictionaries leave such members out, errors keep their domain and code with a stripped user
/// info (their underlying error is a member like any other), and a value of another class gives
/// none. The class name of each object left out is appended to `strippedClassNames` when given.
QB_EXPORT std::optional<qb::archive::Object> StripObjectsNotOfType(
    const qb::archive::Object* QB_NULLABLE value, const qb::archive::ClassList& allowedClasses,
    std::vector<std::string>* QB_NULLABLE strippedClassNames);

/// The keyed archive of `error` that secure decoding accepts: the error as it is when it can be
/// archived, else the error stripped to the archive classes of errors (logged). None for no error
/// or when even the stripped error cannot be archived (logged as an error).
QB_EXPORT std::optional<std::vector<std::uint8_t>> QB_ArchiveHXError(
    const JXError* QB_NULLABLE error);

/// The root object of a keyed archive, decoded with only `allowedClasses`: containers hold only
/// those classes too, while errors and our own coded classes decode their members with their own
/// lists (docs/keyed-archive.md). None for empty bytes, bytes that are not an archive (logged), or
/// an object of a class outside the list in effect anywhere in the tree.
QB_EXPORT std::optional<qb::archive::Object> QB_UnarchiveSecureObject(
    std::span<const std::uint8_t> bytes, const qb::archive::ClassList& allowedClasses);
