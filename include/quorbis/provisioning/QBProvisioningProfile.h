/// \file Installed provisioning profiles: the keys of their dictionaries, and the record that
/// wraps one combined provisioning dictionary with typed, read-only accessors.
///
/// A provisioning profile is a signed property list that names the applications (by application
/// identifier), the developer certificates, the devices and the entitlements it permits. A
/// combined provisioning dictionary holds the signed bytes, the signer information, the
/// profile's property list (with the application identifier copied to its top level) and the
/// caller's user data, under the keys below.
#pragma once

#include <quorbis/foundation/ArchiveObject.h>
#include <quorbis/foundation/Export.h>
#include <quorbis/foundation/PlistValue.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

/// Posted on the system bus after any change of the installed set.
inline constexpr std::string_view QBInstalledProvisioningProfilesDidChangeNotification =
    "QBInstalledProvisionProfilesDidChangeNotification";

// Query and verification options.
inline constexpr std::string_view QBInstalledProvisioningProfilesApplicationIdentifierKey =
    "QBInstalledProvisioningProfilesApplicationIdentifierKey";
inline constexpr std::string_view QBInstalledProvisioningProfilesBundlePathKey =
    "QBInstalledProvisioningProfilesBundlePathKey";
inline constexpr std::string_view QBInstalledProvisioningProfilesUUIDKey =
    "QBInstalledProvisioningProfilesUUIDKey";
inline constexpr std::string_view QBInstalledProvisioningProfilesEntitlementsKey =
    "QBInstalledProvisioningProfilesEntitlementsKey";
inline constexpr std::string_view QBInstalledProvisioningProfilesCertChainKey =
    "QBInstalledProvisioningProfilesCertChainKey";
inline constexpr std::string_view QBInstalledProvisioningProfilesCodeInfoIdentifierKey =
    "QBInstalledProvisioningProfilesCodeInfoIdentifierKey";

// The combined dictionary and the stored record.
inline constexpr std::string_view QBInstalledProvisioningProfilesDataKey =
    "QBInstalledProvisioningProfilesDataKey";
inline constexpr std::string_view QBInstalledProvisioningProfilesDictionaryKey =
    "QBInstalledProvisioningProfilesDictionaryKey";
inline constexpr std::string_view QBInstalledProvisioningProfilesUserDataKey =
    "QBInstalledProvisioningProfilesUserDataKey";

// Keys of the profile's property list, its entitlements and its signer information.
inline constexpr std::string_view
    QBInstalledProvisioningProfilesDictionaryApplicationIdentifierKey =
        "com.zorvane.application-identifier";
inline constexpr std::string_view
    QBInstalledProvisioningProfilesDictionaryApplicationIdentifierPrefixKey =
        "ApplicationIdentifierPrefix";
inline constexpr std::string_view QBInstalledProvisioningProfilesDictionaryCertDataKey = "CertData";
inline constexpr std::string_view QBInstalledProvisioningProfilesDictionaryCertsInfoKey =
    "certsInfo";
inline constexpr std::string_view QBInstalledProvisioningProfilesDictionaryCreationDateKey =
    "CreationDate";
inline constexpr std::string_view
    QBInstalledProvisioningProfilesDictionaryDeveloperCertificatesKey = "DeveloperCertificates";
inline constexpr std::string_view QBInstalledProvisioningProfilesDictionaryEntitlementsKey =
    "Entitlements";
inline constexpr std::string_view QBInstalledProvisioningProfilesDictionaryExpirationDateKey =
    "ExpirationDate";
inline constexpr std::string_view QBInstalledProvisioningProfilesDictionaryGetTaskAllowKey =
    "get-task-allow";
inline constexpr std::string_view QBInstalledProvisioningProfilesDictionaryKeychainAccessGroupsKey =
    "keychain-access-groups";
inline constexpr std::string_view QBInstalledProvisioningProfilesDictionaryNameKey = "Name";
inline constexpr std::string_view QBInstalledProvisioningProfilesDictionaryProfileKey = "profile";
inline constexpr std::string_view QBInstalledProvisioningProfilesDictionaryProvisionedDevicesKey =
    "ProvisionedDevices";
inline constexpr std::string_view QBInstalledProvisioningProfilesDictionarySuccessKey = "success";
inline constexpr std::string_view QBInstalledProvisioningProfilesDictionaryTimeToLiveKey =
    "TimeToLive";
inline constexpr std::string_view QBInstalledProvisioningProfilesDictionaryUUIDKey = "UUID";
inline constexpr std::string_view QBInstalledProvisioningProfilesDictionaryVersionKey = "Version";

/// One installed (or embedded) provisioning profile. Every accessor reads its value only when it
/// is of the documented kind; a value of another kind reads as none.
class QB_EXPORT QBProvisioningProfile {
  struct Token {};

 public:
  /// "No failed signer": 2^63 - 1.
  static constexpr std::uint64_t kNoFailedSigner = 0x7fffffffffffffffULL;

  /// A record of a copy of `combined` (its user data a copy too). Null input gives a record
  /// without a dictionary, whose accessors all answer none.
  static std::shared_ptr<QBProvisioningProfile> profileFromDict(
      const qb::plist::Dictionary* QB_NULLABLE combined);
  static std::shared_ptr<QBProvisioningProfile> initFromDict(
      const qb::plist::Dictionary* QB_NULLABLE combined);

  /// Writes the dictionary under "ProfileDict" (nothing when there is none).
  void encodeWithCoder(qb::archive::ObjectDictionary& coder) const;
  /// A record from "ProfileDict"; without a dictionary there (or one that is not a dictionary of
  /// dictionaries, arrays, strings, numbers, dates and data), a record without a dictionary.
  static std::shared_ptr<QBProvisioningProfile> initWithCoder(
      const qb::archive::ObjectDictionary& coder);
  static bool supportsSecureCoding() { return true; }
  static const qb::archive::ObjectClass& archiveClass();

  const qb::plist::Dictionary* QB_NULLABLE profileDict() const;
  /// The profile's property list ("QBInstalledProvisioningProfilesDictionaryKey").
  const qb::plist::Dictionary* QB_NULLABLE settings() const;
  const qb::plist::Dictionary* QB_NULLABLE userData() const;
  const qb::plist::Array* QB_NULLABLE signerCertificatesInfo() const;

  std::optional<std::string> name() const;
  std::optional<std::string> uuid() const;
  std::optional<std::string> applicationID() const;
  const qb::plist::Array* QB_NULLABLE provisionedDevices() const;
  const qb::plist::Dictionary* QB_NULLABLE entitlements() const;
  const qb::plist::Array* QB_NULLABLE developerCertificates() const;
  std::optional<std::string> appName() const;
  std::optional<std::string> teamName() const;
  const qb::plist::Array* QB_NULLABLE teamIdentifier() const;
  /// "ProvisionsAllDevices" read as a boolean; false when absent.
  bool provisionedForAllDevices() const;
  std::optional<qb::plist::Date> creationDate() const;
  std::optional<qb::plist::Date> expirationDate() const;
  /// User data "InstallationDate" and "FileModDate".
  std::optional<qb::plist::Date> installationDate() const;
  std::optional<qb::plist::Date> receiveDate() const;

  /// True when the expiration date is not later than now; false without one.
  bool hasExpired() const;
  /// The signer verification of the signer information (0 unsigned, 1 every signer trusted, 2
  /// some signer not), computed on the first call and kept.
  std::int32_t verificationState();
  std::uint64_t indexOfFailedVerificationSigner() const { return failedSignerIndex_; }
  /// "CertData" of the first signer that failed, or none.
  std::optional<qb::plist::Data> firstInvalidSignerCertificateData();
  /// The summary of the first signer entry with certificate data (its e-mail address or common
  /// name), or the empty string; computed once.
  const std::string& signerName();
  /// Sets the cached verification as a whole (archive readers carry it across).
  void setCachedVerification(std::int32_t state, std::uint64_t failedSignerIndex);

  /// A copy of the user data's value for `key`, or none (a missing key is logged).
  std::optional<qb::plist::Value> userDataForKey(std::optional<std::string_view> key) const;
  /// Stores `value` under `key` in the user data (creating it), or removes the key when there is
  /// no value. A missing or empty key is logged and changes nothing.
  void setUserData(std::optional<qb::plist::Value> value, std::optional<std::string_view> key);

  explicit QBProvisioningProfile(Token) {}

 private:
  std::optional<qb::plist::Dictionary> profileDict_;
  bool verificationStateCalculated_ = false;
  std::int32_t verificationState_ = 0;
  std::uint64_t failedSignerIndex_ = kNoFailedSigner;
  std::optional<std::string> signerName_;
};
