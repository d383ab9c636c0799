/// \file Certificate and identity payloads in the keychain: importing one payload into the system
/// or a user's keychain, removing what it imported, listing a keychain, and placing root
/// certificates where the machine trusts them.
///
/// A user is named by GUID; none and "_computerlevel" mean the device (the system keychain).
#pragma once

#include <quorbis/foundation/Export.h>
#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/PlistValue.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QBProfile;

/// Imports one certificate payload ("com.zorvane.security.root", "...pkcs1", "...pem",
/// "...pkcs12") into the keychain of `user`, with the access list the profile calls for. Returns
/// the persistent-reference dictionary ("Certificate", "IdentityCertificate",
/// "IdentityPrivateKey", "PayloadUUID") or none; `error` (when given) receives the error or none.
/// An empty payload returns none and leaves `error` untouched.
QB_EXPORT std::optional<qb::plist::Dictionary> QB_ImportCertificatesForPayload(
    const std::optional<std::string>& user, const std::shared_ptr<QBProfile>& profile,
    const qb::plist::Dictionary* QB_NULLABLE payload, std::optional<JXError>* QB_NULLABLE error);

/// Deletes the items that `references` (persistent references, as data) name from the keychain
/// of `user`. References of items that are already gone count as deleted. Returns how many items
/// were removed, or none with `error` set when the keychain cannot be opened or changed.
QB_EXPORT std::optional<std::size_t> QB_DeleteKeychainItems(
    const std::optional<std::string>& user, const std::vector<qb::plist::Data>& references,
    std::optional<JXError>* QB_NULLABLE error);

/// The items of the keychain of `user`: one dictionary each with "Kind" ("certificate", "private
/// key"), "Label", "Fingerprint" (SHA-256, hex), "Reference" (data), and for certificates
/// "Subject", "Issuer" and "SerialNumber" (hex); for keys "Extractable" and "Sensitive". Never
/// key material. An empty array when the keychain does not exist yet; none with `error` set when
/// it cannot be read.
QB_EXPORT std::optional<qb::plist::Array> QB_CopyKeychainItems(
    const std::optional<std::string>& user, std::optional<JXError>* QB_NULLABLE error);

/// Places the certificate `der` as a trust anchor for `user`: for the device, in the system trust
/// store ("/usr/local/share/ca-certificates/quorbis/<payloadUUID>.crt" under the root, followed
/// by the store's refresh command when the root is "/") and in this library's profile-signature
/// anchors; for a user, in that user's trust folder only. False with `error` set on failure.
QB_EXPORT bool QB_AddTrustAnchorForPayload(const std::optional<std::string>& user,
                                           std::string_view payloadUUID,
                                           const qb::plist::Data& der,
                                           std::optional<JXError>* QB_NULLABLE error);
/// Takes away what `QB_AddTrustAnchorForPayload` placed for the payload; true also when nothing
/// was there.
QB_EXPORT bool QB_RemoveTrustAnchorForPayload(const std::optional<std::string>& user,
                                              std::string_view payloadUUID,
                                              std::optional<JXError>* QB_NULLABLE error);

/// Checks that certificate payload data decodes (a PKCS#12 archive opens with `password`), without
/// storing anything. None when it does; else the error the import would give.
QB_EXPORT std::optional<JXError> QB_ValidateCertificatePayloadData(
    std::string_view payloadType, const qb::plist::Data& data,
    const std::optional<std::string>& password);
