/// \file Installing, listing and removing provisioning profiles, and checking a program's
/// requested entitlements against them.
///
/// Installed profiles live in the management agent's provisioning store. A document is installed
/// only after it passed validation: a CMS signature whose chain reaches the provisioning anchor,
/// an application identifier, a date of expiry not yet passed, and this machine among its devices
/// (or a profile for all devices).
///
/// The provisioning anchor is one X.509 certificate, configured by the super-user at
/// `kQBProvisioningAnchorPEMPath` (or `kQBProvisioningAnchorDERPath`) under the file-system root;
/// the file counts only when it is owned by uid 0 and writable by nobody else. No anchor is built
/// in: without one every document is refused.
///
/// An application folder carries its own provisioning profile at `kQBEmbeddedProvisioningProfile`
/// inside it.
#pragma once

#include <quorbis/foundation/Export.h>
#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/PlistValue.h>
#include <quorbis/profile/QBProfile.h>
#include <quorbis/provisioning/QBProvisioningProfile.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

/// The provisioning anchor, tried in this order.
inline constexpr std::string_view kQBProvisioningAnchorPEMPath =
    "/etc/quorbis/provisioning-anchor.pem";
inline constexpr std::string_view kQBProvisioningAnchorDERPath =
    "/etc/quorbis/provisioning-anchor.der";
/// Where an application folder keeps its provisioning profile, relative to the folder.
inline constexpr std::string_view kQBEmbeddedProvisioningProfile =
    "Contents/embedded.provisionprofile";

/// "No provisioning profile found" (by identifier and UUID, or by UUID), domain
/// "QBProfileManager".
inline constexpr std::int32_t kQBProvisioningError_ProfileNotFound = -216;
/// The domain and code of a refused entitlement check.
inline constexpr std::string_view kQBProvisioningVerificationErrorDomain = "ProvisioningProfiles";
inline constexpr std::int64_t kQBProvisioningVerificationErrorCode = 1;
/// User info of a refused check: the names of the entitlements no profile granted.
inline constexpr std::string_view kQBUnsatisfiedEntitlementsKey = "unsatisfiedEntitlements";
/// Result of a granted check: true when the profile that granted is for all devices.
inline constexpr std::string_view kQBVerifiedUsingUPPKey = "verifiedUsingUPP";

/// The stored records of provisioning profiles (`QBProfile`s made by `initForProvisioningProfile`).
using QBProvisioningRecords = std::vector<std::shared_ptr<QBProfile>>;

class QB_EXPORT QBProvisioningManager {
  struct Token {};

 public:
  /// The process-wide manager, made on the first call; the data is ignored. Never null.
  static std::shared_ptr<QBProvisioningManager> sharedProvisioningManager();
  static std::shared_ptr<QBProvisioningManager> sharedProvisioningManager(
      const qb::plist::Data* QB_NULLABLE data);
  static std::shared_ptr<QBProvisioningManager> initWithData(
      const qb::plist::Data* QB_NULLABLE data);
  /// Refused: logs "Calling -[QBProvisioningManager init] is not allowed" and gives null.
  static std::shared_ptr<QBProvisioningManager> init();

  /// True when the store holds at least one provisioning profile.
  bool profilesAreInstalled() const;

  /// The property list of a signed provisioning document that passes validation, else none with
  /// the error ("QBProfileManager" -213 document, signature or trust; -214 no application
  /// identifier; -211 expired; -206 no machine identity; -212 this machine not listed; -215 no
  /// devices and not for all devices). The slot, when given, is always written.
  std::optional<qb::plist::Dictionary> validateAndCopyProfileFromData(
      std::span<const std::uint8_t> data, std::optional<JXError>* QB_NULLABLE error) const;

  /// The combined dictionary of document bytes (no signature or device check); an empty
  /// dictionary, with the decoding error, for bytes that do not decode.
  qb::plist::Dictionary combinedProvisioningDictionaryFromData(
      std::span<const std::uint8_t> data, const qb::plist::Dictionary* QB_NULLABLE userData,
      std::optional<JXError>* QB_NULLABLE error) const;

  /// The combined dictionaries of all stored profiles, or of those of one application
  /// identifier, in store order. The slot receives the error of a listing that failed, or of the
  /// last record that did not combine; it is not cleared otherwise.
  std::vector<qb::plist::Dictionary> allProvisioningDictionaries(
      std::optional<JXError>* QB_NULLABLE error) const;
  std::vector<qb::plist::Dictionary> provisioningDictionariesForApplicationIdentifier(
      std::string_view applicationIdentifier, std::optional<JXError>* QB_NULLABLE error) const;
  /// The first stored profile of the identifier and UUID; none with -216 when there is none.
  std::optional<qb::plist::Dictionary> provisioningDictionaryForApplicationIdentifier(
      std::string_view applicationIdentifier, std::string_view uuid,
      std::optional<JXError>* QB_NULLABLE error) const;
  /// The first stored profile whose "UUID" is `uuid`; none when there is none (not an error).
  std::optional<qb::plist::Dictionary> provisioningDictionaryForUUID(
      std::string_view uuid, std::optional<JXError>* QB_NULLABLE error) const;

  /// Validates and stores the document (replacing an installed profile of the same UUID) with
  /// the caller's user data. None on success; nothing is stored when validation refuses. The
  /// change notification is posted once the store was asked.
  std::optional<JXError> installProvisioningProfile(
      std::span<const std::uint8_t> data, const qb::plist::Dictionary* QB_NULLABLE userData) const;
  std::optional<JXError> installProvisioningProfile(std::span<const std::uint8_t> data) const;
  /// Installs the bytes and user data of a combined dictionary.
  std::optional<JXError> installCombinedProvisioningDictionary(
      const qb::plist::Dictionary& combined) const;

  /// Deletes the records from the store: none, or -204 when the store did not delete them.
  std::optional<JXError> uninstallProvisioningProfiles(const QBProvisioningRecords& records) const;
  /// Removes the stored profiles of the identifier and UUID; without an identifier, by UUID.
  std::optional<JXError> uninstallProvisioningProfileByApplicationIdentifier(
      std::optional<std::string_view> applicationIdentifier, std::string_view uuid) const;
  /// Removes the first stored profile with the UUID; -204 (and no notification) when none has it.
  std::optional<JXError> uninstallProvisioningProfileByUUID(std::string_view uuid) const;
  std::optional<JXError> removeAllProvisioningProfiles() const;
  /// Deletes the whole store; -204 when the agent did not.
  std::optional<JXError> removeProvisioningStore() const;

  /// Posts `QBInstalledProvisioningProfilesDidChangeNotification` to every session.
  void postNotification() const;

  explicit QBProvisioningManager(Token) {}
};

/// `profilesAreInstalled` of the shared manager.
QB_EXPORT bool ProvisioningProfilesAreInstalled();

/// The valid provisioning profiles that apply, each as {"QBInstalledProvisioningProfiles
/// DictionaryKey": property list}: those of the options' application identifier and/or UUID,
/// then the profile embedded in the options' application folder. Never null. A lookup that
/// found nothing (-216) or a candidate that did not validate is reported in the slot, unless an
/// application folder was given; otherwise the slot is left untouched.
QB_EXPORT std::vector<qb::plist::Dictionary> QBCreateProvisioningDictionaries(
    const qb::plist::Dictionary& options, std::optional<JXError>* QB_NULLABLE error);

/// Allows a program when one applicable profile names its signing certificate (the first of the
/// options' certificate chain) among its developer certificates and grants every requested
/// entitlement: {"success": true, "verifiedUsingUPP": that profile is for all devices}. Else none,
/// with the search's error or "ProvisioningProfiles" 1 whose user info lists the entitlements left
/// unsatisfied under "unsatisfiedEntitlements".
QB_EXPORT std::optional<qb::plist::Dictionary> QBValidateProvisioningDictionaries(
    const qb::plist::Dictionary& options, std::optional<JXError>* QB_NULLABLE error);
