/// \file One configuration profile: its document fields, its payloads, the user data that travels
/// with it, its installation fields, the cached signer verification and the authorization handle
/// it owns.
#pragma once

#include <quorbis/credentials/TrustedApplication.h>
#include <quorbis/foundation/ArchiveObject.h>
#include <quorbis/foundation/Authorization.h>
#include <quorbis/foundation/Export.h>
#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/PlistValue.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/// The pseudo user GUID and short name that stand for the device.
inline constexpr std::string_view kQBComputerLevel = "_computerlevel";

/// The error domain of profile documents, and its codes.
inline constexpr std::string_view kQBProfileErrorDomain = "QBProfile";
inline constexpr std::int64_t kQBProfileError_UnsupportedProfileFormat = -100;
inline constexpr std::int64_t kQBProfileError_SignatureInvalid = -101;
inline constexpr std::int64_t kQBProfileError_InternalError = -102;
inline constexpr std::int64_t kQBProfileError_BadDataError = -103;
inline constexpr std::int64_t kQBProfileError_CantDecryptProfile = -104;

/// The e-mail address of a certificate usable for S/MIME, else its common name; null for data
/// that is not a certificate or a certificate without either.
QB_EXPORT std::optional<std::string> QB_GetCertificateSignerSummary(
    const qb::plist::Data* QB_NULLABLE certificateDer);
/// True when the certificate, as its own anchor, passes the S/MIME usage checks.
QB_EXPORT bool CertificateIsSMIME(const qb::plist::Data* QB_NULLABLE certificateDer);

class QB_EXPORT QBProfile {
 public:
  /// The "no failed signer" marker of `indexOfFailedVerificationSigner`: 2^63 - 1.
  static constexpr std::uint64_t kNoFailedSigner = 0x7fffffffffffffffULL;

  /// A profile from a document dictionary, validated. Null with "QBProfile" -102 for a null
  /// dictionary and -103 when validation fails (the broken rule is logged). The slot is written
  /// only on failure.
  static std::shared_ptr<QBProfile> initWithConfigurationProfileDictionary(
      const qb::plist::Dictionary* QB_NULLABLE dictionary,
      std::optional<JXError>* QB_NULLABLE error = nullptr);
  /// The same from a dictionary the caller no longer needs: its payloads move into the profile
  /// rather than being copied, and it keeps its other keys.
  static std::shared_ptr<QBProfile> initWithConfigurationProfileDictionary(
      qb::plist::Dictionary&& dictionary, std::optional<JXError>* QB_NULLABLE error = nullptr);

  /// A profile from document bytes: a property list, a signed message, with or without encrypted
  /// payloads. Null on failure, with the first error recorded in the slot.
  static std::shared_ptr<QBProfile> initWithData(std::span<const std::uint8_t> data,
                                                 std::optional<JXError>* QB_NULLABLE error =
                                                     nullptr);

  /// The class operation behind `initWithData`: {"profile": dictionary (when one was obtained),
  /// "certsInfo": cert info records (for a CMS message), "encrypted": true (when the payloads were
  /// encrypted), "success": boolean}. Null only for empty input (with "QBProfile" -100). The first
  /// recorded error goes to the slot when the slot is still empty.
  static std::optional<qb::plist::Dictionary> decodeProfileData(
      std::span<const std::uint8_t> data, std::optional<JXError>* QB_NULLABLE error = nullptr);

  /// 0 when no record is marked as a signer; else 1 when every signer's chain is trusted and 2
  /// when one is not, with the index of the first failing record in `indexOfFailedSigner` (else
  /// `kNoFailedSigner`).
  static std::int32_t calculateVerificationStateForCertificatesInfo(
      const qb::plist::Array* QB_NULLABLE records, std::uint64_t* QB_NULLABLE indexOfFailedSigner);

  /// The DER certificates for evaluating one signer: `firstCertData` first (when it is a
  /// certificate), then every record's certificate except that one, in record order.
  static std::vector<qb::plist::Data> buildCertificateListFromSigners(
      const qb::plist::Array* QB_NULLABLE records, const qb::plist::Data* QB_NULLABLE firstCertData);
  /// `buildCertificateListFromSigners` on this profile's records.
  std::vector<qb::plist::Data> signerCertificates(const qb::plist::Data* QB_NULLABLE firstCertData) const;

  /// An empty profile (no fields set). For the decoders and archive readers.
  static std::shared_ptr<QBProfile> makeEmpty();

  ~QBProfile();
  QBProfile(const QBProfile&) = delete;
  QBProfile& operator=(const QBProfile&) = delete;

  /// The shared body of the constructors: reads the document fields of `dictionary`, validates
  /// them, resets the installation fields and user data, then writes the document's user-data
  /// keys. On failure returns false and writes the slot when one is given.
  bool _initFromDict(const qb::plist::Dictionary* QB_NULLABLE dictionary,
                     std::optional<JXError>* QB_NULLABLE error);
  /// The validation rules, in order; the first broken rule is logged and gives false.
  bool validateKeys() const;

  // Document fields. Strings are null when the document lacks them.
  const std::optional<std::string>& name() const { return name_; }
  const std::optional<std::string>& organization() const { return organization_; }
  const std::optional<std::string>& configurationDescription() const { return description_; }
  const std::optional<std::string>& profileIdentifier() const { return identifier_; }
  const std::optional<std::string>& profileUUID() const { return uuid_; }
  /// "PayloadVersion" with its sign; 0 when absent.
  std::int64_t profileVersion() const { return version_; }
  const std::optional<std::string>& profileType() const { return type_; }
  bool removaldisallowed() const { return removalDisallowed_; }
  /// The payloads ("PayloadContent"), or null when the document has none.
  const std::optional<qb::plist::Array>& configurationItems() const { return items_; }
  /// Stores a copy of `items` (null clears).
  void priv_SetConfigurationItems(std::optional<qb::plist::Array> items);

  // Installation fields.
  const std::optional<qb::plist::Date>& installationDate() const { return installationDate_; }
  const std::optional<std::string>& assignedUserName() const { return assignedUserName_; }
  const std::optional<std::string>& assignedUserGUID() const { return assignedUserGUID_; }
  void setInstallationDate(std::optional<qb::plist::Date> date) { installationDate_ = date; }
  void setAssignedUserName(std::optional<std::string> name) { assignedUserName_ = std::move(name); }
  void setAssignedUserGUID(std::optional<std::string> guid) { assignedUserGUID_ = std::move(guid); }

  // User data (internal data).
  /// The live user-data dictionary, or null when none was ever written.
  qb::plist::Dictionary* internalData() { return internalData_ ? &*internalData_ : nullptr; }
  const qb::plist::Dictionary* internalData() const {
    return internalData_ ? &*internalData_ : nullptr;
  }
  /// Stores a copy of `data`; null clears the user data.
  void setInternalData(const qb::plist::Dictionary* QB_NULLABLE data);
  /// Stores `value` under `key`, creating the user data when there is none; null removes the key.
  void setUserData(std::optional<qb::plist::Value> value, std::string_view key);
  /// A copy of the value stored under `key`, or null.
  std::optional<qb::plist::Value> userDataForKey(std::string_view key) const;
  /// Removes `key` (the value argument is ignored).
  void removeUserData(const qb::plist::Value* QB_NULLABLE ignored, std::string_view key);

  // Derived properties; none of them stores anything.
  /// User data "PayloadExpirationDate" as stored, or null.
  const qb::plist::Value* payloadExpirationDate() const;
  /// True when the expiration date is a date strictly before now.
  bool payloadIsExpired() const;
  bool payloadDisabled(const qb::plist::Value* QB_NULLABLE) const { return false; }
  /// User data "PayloadScope", "ConsentText" and "CMSCertificatesInfo" as stored, or null.
  const qb::plist::Value* profileScope() const;
  const qb::plist::Value* consentText() const;
  const qb::plist::Value* signerCertificatesInfo() const;
  /// The earlier of "RemovalDate" and the installation date (or now) plus
  /// "DurationUntilRemoval"; whichever exists; or null.
  std::optional<qb::plist::Date> effectiveRemovalDate() const;
  bool containsComputerItems() const;
  bool isSystemProfile() const;
  bool requiresAdministratorAuthorizationToInstall() const { return false; }
  bool installFinished() const;
  bool wasEncrypted() const;
  bool installedByMDM() const;
  bool installedFromWYN() const;
  bool installedFromKY() const;
  bool isOTAProfile() const;
  bool isFinalOTAProfile() const;

  // Payload inspection.
  /// True when the profile carries a removal password that is not an empty string.
  bool haveRemovalPassword() const;
  /// True when `password` unlocks removal: both are empty (null or ""), or it equals the removal
  /// password byte for byte. Any other answer takes at least one second, so guessing stays slow;
  /// the comparison takes the same time whatever the bytes. A removal password stored as some
  /// other kind than a string matches nothing.
  bool removalPasswordMatches(std::optional<std::string_view> password) const;
  /// Whether even an administrator may not remove the profile: for an enrollment profile
  /// ("ManagedSource" "CloudConfiguration") the record's "IsMDMUnremovable", taken from user data
  /// "CloudConfiguration_Info" or else from the installed record cache; for any other managed
  /// profile, `removaldisallowed` without a removal password.
  bool adminRemovalDisallowed() const;
  /// Whether some payload is of an 802.1X, VPN or accounts type. Each logs its answer.
  bool profileHas8021XPayload() const;
  bool profileHasVPNPayload() const;
  bool profileHasAccountsPayload() const;
  /// The access bits of the profile's keychain items: 1 | 2 (VPN) | 4 (802.1X) | 32 (accounts),
  /// or 0 when none of those payloads is present.
  std::uint32_t accessBitFlagsForProfile() const;
  /// The persistent keychain references of one kind that the payload `payloadUUID` (compared
  /// ignoring case) left in user data "PersistentCertificateRef", or null.
  std::optional<qb::plist::Array> certificateReferencesFromPayload(
      std::string_view payloadUUID) const;
  std::optional<qb::plist::Array> identityCertificateReferencesFromPayload(
      std::string_view payloadUUID) const;
  std::optional<qb::plist::Array> identityPrivateKeyReferencesFromPayload(
      std::string_view payloadUUID) const;
  /// The applications a keychain item imported from `payload` (only logged) would trust: the
  /// access list of `accessBitFlagsForProfile`. Entries that cannot be made (a program that is
  /// not there) are left out.
  std::vector<QBTrustedApplication> getTrustedAppsForPayloadKeychainItem(
      const qb::plist::Dictionary* QB_NULLABLE payload) const;

  // Signer verification, computed once and cached.
  bool verificationStateCalculated() const { return verificationStateCalculated_; }
  /// 0 unsigned, 1 every signer trusted, 2 some signer not trusted.
  std::int32_t verificationState();
  std::uint64_t indexOfFailedVerificationSigner() const { return failedSignerIndex_; }
  /// "CertData" of the first signer that failed, or null.
  std::optional<qb::plist::Data> firstInvalidSignerCertificateData();
  /// The signer's e-mail address (S/MIME signers) or common name; empty when unknown.
  const std::string& signerName();
  /// Sets the cached verification results as a whole (archive readers carry them across).
  void setCachedVerification(std::int32_t state, std::uint64_t failedSignerIndex,
                             std::optional<std::string> signer);
  const std::optional<std::string>& cachedSignerName() const { return signerName_; }

  // The authorization handle, owned by the profile.
  AuthorizationRef authorizationRef() const { return authorization_; }
  /// Frees the stored handle when `ref` differs from it, then owns `ref`.
  void setAuthorizationRef(AuthorizationRef ref);
  /// Null or empty data releases the handle; data of any other length than 32 bytes is refused
  /// (logged, handle kept); otherwise the handle is rebuilt from the external form.
  void setAuthorizationFromData(const qb::plist::Data* QB_NULLABLE data);

  // Archive and store forms.
  /// The store record: the document fields, the payloads, "internalData", the assigned user and
  /// "installationDate" (seconds since 2001-01-01 as a real), each only when set.
  qb::plist::Dictionary configurationProfileMutableDictionary() const;
  qb::plist::Dictionary configurationProfileDictionary() const;
  /// The store record plus the cached verification results (when computed) and the external form
  /// of the authorization handle (when there is one and it can be made; a failure is logged).
  qb::plist::Dictionary dictionaryForArchiver() const;
  /// Replaces the profile's state with that of an archiver dictionary; null is logged and changes
  /// nothing. No validation runs. Without "installationDate" the current date is kept.
  void setFromArchiverDictionary(const qb::plist::Dictionary* QB_NULLABLE dictionary);
  /// Copies `other`'s state through its archiver dictionary; the receiver itself changes nothing.
  void setFrom(const QBProfile* QB_NULLABLE other);
  /// Writes the archiver dictionary under "ConfigurationProfileDictionary".
  void encodeWithCoder(qb::archive::ObjectDictionary& coder) const;
  /// A profile from the fields of its coded form: empty when "ConfigurationProfileDictionary" is
  /// missing, null when it is not a dictionary of property-list values.
  static std::shared_ptr<QBProfile> initWithCoder(const qb::archive::ObjectDictionary& coder);
  static bool supportsSecureCoding() { return true; }
  /// The class of archived profiles: its fields hold dictionaries, arrays, strings, numbers,
  /// dates and data only.
  static const qb::archive::ObjectClass& archiveClass();
  /// The secure keyed archive of the profile, or null (logged) when it cannot be made.
  std::optional<std::vector<std::uint8_t>> archivedData() const;
  /// The profile of a secure keyed archive; null for empty bytes or an archive that does not hold
  /// exactly a profile (logged).
  static std::shared_ptr<QBProfile> profileFromArchivedData(std::span<const std::uint8_t> bytes);
  /// The stand-in for a provisioning profile in the store: the document fields of `dictionary`,
  /// no payloads, no user data, no validation.
  static std::shared_ptr<QBProfile> initForProvisioningProfile(
      const qb::plist::Dictionary* QB_NULLABLE dictionary);

 private:
  QBProfile() = default;
  // The body of `_initFromDict`; with `take`, the payloads are moved out of `document` instead of
  // copied (for a document the caller no longer needs).
  bool initFromDocument(qb::plist::Dictionary& document, bool take,
                        std::optional<JXError>* error);

  std::optional<std::string> name_;
  std::optional<std::string> organization_;
  std::optional<std::string> description_;
  std::optional<std::string> identifier_;
  std::optional<std::string> uuid_;
  std::int64_t version_ = 0;
  std::optional<std::string> type_;
  bool removalDisallowed_ = false;
  std::optional<qb::plist::Date> installationDate_;
  std::optional<std::string> assignedUserName_;
  std::optional<std::string> assignedUserGUID_;
  std::optional<qb::plist::Dictionary> internalData_;
  std::optional<qb::plist::Array> items_;
  bool verificationStateCalculated_ = false;
  std::int32_t verificationState_ = 0;
  std::uint64_t failedSignerIndex_ = kNoFailedSigner;
  std::optional<std::string> signerName_;
  AuthorizationRef authorization_ = nullptr;

  // Fields the document held with a value of the wrong kind; validation refuses those it checks.
  bool uuidNotString_ = false;
  bool identifierNotString_ = false;
  bool nameNotString_ = false;
};

/// Applies the extra fields of a store record to the profile built from it: "internalData",
/// "assignedUserName", "assignedUserGUID" and "installationDate", each only when present with the
/// right type. A null profile is left alone.
QB_EXPORT void AddExtraProfileDictFieldsToQBProfile(const qb::plist::Dictionary* QB_NULLABLE record,
                                                    QBProfile* QB_NULLABLE profile);

/// The "RemovalPassword" value of the profile's first removal-password payload as stored (of any
/// kind), or null. The value lives as long as the profile's payloads.
QB_EXPORT const qb::plist::Value* QB_NULLABLE
GetProfileRemovalPassword(const QBProfile* QB_NULLABLE profile);
/// The keychain references of kind `kind` ("Certificate", "IdentityCertificate",
/// "IdentityPrivateKey") recorded for the payload `payloadUUID`, compared ignoring case: a single
/// reference comes as a one-element array, an array as stored. Null for a null profile, an empty
/// UUID or kind, no record, no entry, or an entry of another kind (logged).
QB_EXPORT std::optional<qb::plist::Array> FindCertRefsInPayload(
    const QBProfile* QB_NULLABLE profile, std::string_view payloadUUID, std::string_view kind);
/// The first payload of type `payloadType`, or a custom-preferences payload that comes first and
/// holds a domain of that name. Null for a null profile, an empty type or no such payload. The
/// dictionary lives as long as the profile's payloads.
QB_EXPORT const qb::plist::Dictionary* QB_NULLABLE
GetFirstPayloadOfType(const QBProfile* QB_NULLABLE profile, std::string_view payloadType);

/// `text` with its payload variables expanded by the tools interface: through
/// "expandPayloadVariables:error:" (which may fill the slot), else "expandPayloadVariables:",
/// else `text` unchanged. Null for null `text`, or when the tools interface gives nothing.
QB_EXPORT std::optional<std::string> QB_ExpandPayloadVariables(
    std::optional<std::string_view> text, std::optional<JXError>* QB_NULLABLE error = nullptr);
/// `QB_ExpandPayloadVariables`, telling in `changed` (when given) whether the result differs from
/// `text` (a null result counts as a change; a null `text` as none).
QB_EXPORT std::optional<std::string> QB_ExpandPayloadVariablesDidChange(
    std::optional<std::string_view> text, bool* QB_NULLABLE changed,
    std::optional<JXError>* QB_NULLABLE error = nullptr);
