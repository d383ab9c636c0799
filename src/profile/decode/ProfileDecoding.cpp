/*
 * Turns the bytes of a profile into a QBProfile and judges the certificates that came with it.
 * profileFromData drives the work: decodeProfileData unwraps a CMS message if there is one, reads
 * the property list, replaces encrypted payloads with decrypted ones and returns a result
 * dictionary, from which the profile is built. Certificates travel as an array of records, in
 * message order, and are attached to the profile as user data. Decoding refuses an invalid
 * signature but does not evaluate trust; that is left to separate functions that take the same
 * records and report a failed signer by its index in them.
 */
#include "profile/decode/ProfileDecoding.h"

#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/profile/QBProfile.h>

#include "foundation/log/Log.h"
#include "platform/cms/CmsMessage.h"
#include "platform/base/ProcessContext.h"
#include "platform/cms/Trust.h"
#include "platform/directory/UserDirectory.h"
#include "platform/keychain/Keychain.h"
#include "profile/decode/SignerVerification.h"

using qb::plist::Array;
using qb::plist::Data;
using qb::plist::Dictionary;
using qb::plist::Value;
namespace cms = qb::platform::cms;

namespace qb::profile {
namespace {

JXError profileError(std::int64_t code) {
  return JXError(std::string(kQBProfileErrorDomain), code,
                 MakeErrDict(static_cast<std::int32_t>(code)));
}

// The error of the property-list reader, as callers see it: the codec's own domain, with the
// reader's reason (which names the offset) in the description.
JXError readerError(const qb::plist::CodecError& error) {
  Dictionary info;
  info.set(JXLocalizedDescriptionKey,
           "The data is not a readable property list: " + error.description());
  return JXError(std::string(qb::plist::kQBPropertyListErrorDomain),
                 qb::plist::kQBPropertyListError_Unreadable, std::move(info));
}

// The identities this machine decrypts with: the identity folder's, then the system keychain's,
// then, for a caller other than the super-user, the caller's own keychain.
class MachineIdentitySource final : public cms::RecipientIdentitySource {
 public:
  Expected<cms::IdentityList, cms::CmsError> identities() const override {
    return identitiesFor([](const cms::Certificate&) { return true; });
  }

  Expected<cms::IdentityList, cms::CmsError> identitiesFor(
      const std::function<bool(const cms::Certificate&)>& wanted) const override {
    // The folder's result is the base list: an error there ends the lookup, while an error from
    // the keychains further down is passed over and the folder's identities are still returned.
    auto list = cms::FolderIdentitySource().identitiesFor(wanted);
    if (!list) return list;
    std::vector<qb::platform::keychain::KeychainLocation> keychains{
        qb::platform::keychain::Keychain::systemLocation()};
    const qb::platform::CallerIdentity caller = qb::platform::ProcessContext::process().caller();
    if (!caller.isSuperUser()) {
      auto user = qb::platform::userDirectory().userWithUID(caller.effectiveUid,
                                                            qb::platform::DirectoryScope::Search);
      // The lookup can fail, find no such user, or find one without a home directory. In each case
      // the search goes on with the system keychain alone.
      if (user && *user && !(*user)->homeDirectory.empty()) {
        keychains.push_back(qb::platform::keychain::Keychain::userLocation(
            (*user)->homeDirectory, (*user)->uid, (*user)->primaryGroup));
      }
    }
    auto fromKeychains =
        qb::platform::keychain::KeychainIdentitySource(std::move(keychains)).identitiesFor(wanted);
    if (fromKeychains) {
      // Appended after the folder's identities, which keeps the order of preference. The refusal
      // lines are merged too, so the caller can see why an identity was not offered.
      for (auto& identity : fromKeychains->identities) list->identities.push_back(std::move(identity));
      for (auto& line : fromKeychains->refused) list->refused.push_back(std::move(line));
    }
    return list;
  }
};

std::optional<Value> parseAny(std::span<const std::uint8_t> bytes) {
  auto parsed = qb::plist::read(bytes);
  // The reader's reason is dropped here. decodeProfileData gets a reason by reading its input
  // again when no payload came out.
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

// Opens one CMS layer, either decrypting it or collecting its certificates and signer states. The
// caller has to look at signatureInvalid before using the payload, since the content of a signed
// message is parsed even when a signer failed.
CmsEnvelope ExtractFromCMSEnvelope(std::span<const std::uint8_t> bytes,
                                   const cms::RecipientIdentitySource* identities) {
  CmsEnvelope envelope;
  auto message = cms::decodeCmsMessage(bytes);
  // Not being a CMS message is the ordinary case of a plain profile, so nothing is logged and the
  // untouched envelope tells the caller to read the bytes directly.
  if (!message) return envelope;

  if (message->kind == cms::CmsKind::EnvelopedData) {
    // Encrypted content carries no signer information worth keeping; only the decrypted content
    // counts. A damaged message may decrypt to garbage, so only a property list is accepted.
    // The standard sources are looked up each time: the file-system root may have changed.
    const MachineIdentitySource standard;
    const cms::RecipientIdentitySource& source = identities != nullptr ? *identities : standard;
    auto content = cms::decryptEnvelopedData(
        bytes, source,
        [](std::span<const std::uint8_t> plain) { return qb::plist::read(plain).has_value(); });
    if (!content) {
      qb::logMessage(qb::LogLevel::Failure, "ExtractFromCMSEnvelope: unable to decrypt: %s",
                     content.error().message.c_str());
      return envelope;
    }
    envelope.decoded = true;
    envelope.enveloped = true;
    envelope.payload = parseAny(*content);
    return envelope;
  }

  envelope.decoded = true;
  // With no certificates the list stays unset, which PackCMSCertsInfo turns into an empty array.
  if (!message->certificates.empty()) {
    std::vector<EnvelopeCertificate> entries;
    entries.reserve(message->certificates.size());
    for (const auto& certificate : message->certificates) {
      entries.push_back(EnvelopeCertificate{certificate, false});
    }
    envelope.certificatesInfo = std::move(entries);
  }

  for (std::size_t i = 0; i < message->signers.size(); ++i) {
    const cms::CmsSigner& signer = message->signers[i];
    if (signer.certificate && envelope.certificatesInfo) {
      bool marked = false;
      for (auto& entry : *envelope.certificatesInfo) {
        // Signers are matched to entries by comparing certificates, and the first equal entry is
        // marked. If the message repeats a certificate, the later copies stay unmarked and are not
        // evaluated as signers.
        if (entry.certificate == *signer.certificate) {
          entry.isSigner = true;
          marked = true;
          break;
        }
      }
      if (!marked) {
        qb::logMessage(qb::LogLevel::Failure,
                       "ExtractFromCMSEnvelope: signer %zu has no certificate in the message", i);
      }
    } else {
      qb::logMessage(qb::LogLevel::Failure,
                     "ExtractFromCMSEnvelope: signer %zu has no certificate in the message", i);
    }
    // One bad signer is enough to spoil the envelope: with one valid and one corrupt signer the
    // flag is set. The loop still runs to the end so that every failing signer is logged.
    if (signer.status != cms::SignerStatus::Valid) {
      qb::logMessage(qb::LogLevel::Failure,
                     "ExtractFromCMSEnvelope: data considered corrupt for signer %zu: %s (%s)", i,
                     std::string(cms::signerStatusName(signer.status)).c_str(),
                     signer.detail.c_str());
      envelope.signatureInvalid = true;
    }
  }

  // The payload stays unset when the message carries no content, empty content, or content that is
  // not a property list.
  if (message->content && !message->content->empty()) {
    envelope.payload = parseAny(*message->content);
  }
  return envelope;
}

// Makes one record for each certificate and keeps their order, because failed signers are later
// named by position. For the same reason a certificate without DER bytes still gets a record, just
// without "CertData".
Array PackCMSCertsInfo(const std::optional<std::vector<EnvelopeCertificate>>& entries) {
  Array records;
  if (!entries) return records;
  records.reserve(entries->size());
  for (const auto& entry : *entries) {
    Dictionary record;
    if (entry.isSigner) record.set("IsSignerCert", true);
    const auto& der = entry.certificate.der();
    if (!der.empty()) {
      record.set("CertData", Data(std::span<const std::uint8_t>(der)));
    } else {
      qb::logMessage(qb::LogLevel::Failure, "PackCMSCertsInfo: certificate has no DER form");
    }
    records.emplace_back(std::move(record));
  }
  return records;
}

namespace {

const Data* recordCertData(const Value& record) {
  const Dictionary* d = record.asDictionary();
  const Value* der = d ? d->find("CertData") : nullptr;
  return der ? der->asData() : nullptr;
}

// Takes a boolean or a non-zero number as the mark. A record that is not a dictionary, or has no
// flag, is not a signer; PackCMSCertsInfo writes the flag only when it is true.
bool recordIsSigner(const Value& record) {
  const Dictionary* d = record.asDictionary();
  const Value* flag = d ? d->find("IsSignerCert") : nullptr;
  if (flag == nullptr) return false;
  if (const bool* b = flag->asBoolean()) return *b;
  return flag->numberOr(0) != 0;
}

std::optional<cms::Certificate> certificateFrom(const Data* der) {
  if (der == nullptr || der->empty()) return std::nullopt;
  auto certificate = cms::Certificate::fromDer(der->bytes());
  if (!certificate) return std::nullopt;
  return std::move(*certificate);
}

}  // namespace

// Puts the certificate to be judged first and the others after it as material for its chain. For
// records A, B, C with B as the first certificate the list is B, A, C. Records that do not parse
// are dropped, so positions in the list do not match record indices.
std::vector<cms::Certificate> buildCertificateList(const Array* records,
                                                   const Data* firstCertData) {
  std::vector<cms::Certificate> list;
  const bool haveFirst = firstCertData != nullptr && !firstCertData->empty();
  if (haveFirst) {
    if (auto first = certificateFrom(firstCertData)) list.push_back(std::move(*first));
  }
  if (records == nullptr) return list;
  for (const Value& record : *records) {
    const Data* der = recordCertData(record);
    // Compares the raw bytes, which skips each copy of the first certificate without parsing it.
    if (haveFirst && der != nullptr && *der == *firstCertData) continue;
    if (auto certificate = certificateFrom(der)) list.push_back(std::move(*certificate));
  }
  return list;
}

// Returns the record index of the first signer that is not trusted, or kNoFailedSigner. The index
// counts all records: with an issuer, a trusted signer and an untrusted signer, in that order, the
// result is 2.
std::uint64_t SignerCertsAreValid(const Array* records) {
  std::uint64_t failed = QBProfile::kNoFailedSigner;
  if (records == nullptr) return failed;
  auto evaluator = cms::sharedTrustEvaluator();
  for (std::size_t i = 0; i < records->size(); ++i) {
    const Value& record = (*records)[i];
    if (!recordIsSigner(record)) continue;
    // Checked inside the loop, so records without a signer report no failure even when the
    // evaluator could not be created.
    if (!evaluator) {
      qb::logMessage(qb::LogLevel::Failure, "SignerCertsAreValid: unable to create trust: %s",
                     evaluator.error().message.c_str());
      return failed == QBProfile::kNoFailedSigner ? i : failed;
    }
    const auto certificates = buildCertificateList(records, recordCertData(record));
    auto evaluation = (*evaluator)->evaluate(certificates, cms::TrustPolicy::BasicX509);
    if (!evaluation) {
      qb::logMessage(qb::LogLevel::Failure, "SignerCertsAreValid: unable to evaluate trust: %s",
                     evaluation.error().message.c_str());
      // An evaluation that cannot be carried out counts as a failure of this signer, unless an
      // earlier one has already failed; the first index is the one kept.
      return failed == QBProfile::kNoFailedSigner ? i : failed;
    }
    // Untrusted signers do not end the loop, so that later ones are evaluated and logged as well.
    if (!cms::isTrusted(evaluation->result)) {
      if (failed == QBProfile::kNoFailedSigner) failed = i;
      qb::logMessage(qb::LogLevel::Failure, "Trust evaluation failed: %s",
                     evaluation->description.c_str());
    }
  }
  return failed;
}

// Evaluates the certificate by itself under the S/MIME policy. A missing evaluator or a failed
// evaluation gives the same answer as a negative result.
bool certificateIsSMIME(const cms::Certificate& certificate) {
  auto evaluator = cms::sharedTrustEvaluator();
  if (!evaluator) return false;
  const std::vector<cms::Certificate> self{certificate};
  auto evaluation = (*evaluator)->evaluate(self, cms::TrustPolicy::SMime, self);
  return evaluation && cms::isTrusted(evaluation->result);
}

std::optional<std::string> signerSummary(const cms::Certificate& certificate) {
  const auto addresses = certificate.emailAddresses();
  // The address is used only if the certificate also passes the S/MIME evaluation; otherwise the
  // common name stands in. Testing for addresses first avoids a trust evaluation when there is
  // none to show.
  if (!addresses.empty() && certificateIsSMIME(certificate)) return addresses.front();
  return certificate.commonName();
}

// Gives 0 when no record is marked as a signer, 1 when each signer is trusted and 2 when one
// failed. The index is set to kNoFailedSigner first, so the caller never reads an old value; with
// a failing signer at record 2 the state is 2 and the index is 2.
std::int32_t calculateVerificationStateForCertificatesInfo(const Array* records,
                                                           std::uint64_t* indexOfFailedSigner) {
  if (indexOfFailedSigner != nullptr) *indexOfFailedSigner = QBProfile::kNoFailedSigner;
  bool anySigner = false;
  if (records != nullptr) {
    for (const Value& record : *records) anySigner = anySigner || recordIsSigner(record);
  }
  if (!anySigner) return 0;
  const std::uint64_t index = SignerCertsAreValid(records);
  if (indexOfFailedSigner != nullptr) *indexOfFailedSigner = index;
  return index == QBProfile::kNoFailedSigner ? 1 : 2;
}

std::string signerNameForCertificatesInfo(const Array* records) {
  if (records == nullptr) return {};
  for (const Value& record : *records) {
    if (!recordIsSigner(record)) continue;
    const Data* der = recordCertData(record);
    // A signer without certificate data is passed over, but one whose data does not parse ends the
    // search with an empty name.
    if (der == nullptr || der->empty()) continue;
    // Only the first signer with certificate data is considered.
    auto certificate = certificateFrom(der);
    if (!certificate) return {};
    return signerSummary(*certificate).value_or(std::string());
  }
  return {};
}

}  // namespace qb::profile

// The public face of the operations above.

std::optional<std::string> QB_GetCertificateSignerSummary(const Data* certificateDer) {
  if (certificateDer == nullptr) return std::nullopt;
  auto certificate = cms::Certificate::fromDer(certificateDer->bytes());
  if (!certificate) return std::nullopt;
  return qb::profile::signerSummary(*certificate);
}

bool CertificateIsSMIME(const Data* certificateDer) {
  if (certificateDer == nullptr) return false;
  auto certificate = cms::Certificate::fromDer(certificateDer->bytes());
  return certificate && qb::profile::certificateIsSMIME(*certificate);
}

std::int32_t QBProfile::calculateVerificationStateForCertificatesInfo(
    const Array* records, std::uint64_t* indexOfFailedSigner) {
  return qb::profile::calculateVerificationStateForCertificatesInfo(records, indexOfFailedSigner);
}

// Hands the list out as DER data, in the same order, with the certificate to be judged first and
// unreadable ones already removed.
std::vector<Data> QBProfile::buildCertificateListFromSigners(const Array* records,
                                                             const Data* firstCertData) {
  std::vector<Data> out;
  for (const auto& certificate : qb::profile::buildCertificateList(records, firstCertData)) {
    out.emplace_back(std::span<const std::uint8_t>(certificate.der()));
  }
  return out;
}

std::vector<Data> QBProfile::signerCertificates(const Data* firstCertData) const {
  const Value* records = signerCertificatesInfo();
  return buildCertificateListFromSigners(records ? records->asArray() : nullptr, firstCertData);
}

// Returns nullopt for empty input only. Otherwise the caller gets a dictionary and must check both
// "success" and the presence of "profile", as either can be missing its part when the other looks
// fine.
std::optional<Dictionary> QBProfile::decodeProfileData(std::span<const std::uint8_t> data,
                                                       std::optional<JXError>* error) {
  using qb::profile::profileError;
  if (data.empty()) {
    qb::setError(error, profileError(kQBProfileError_UnsupportedProfileFormat));
    return std::nullopt;
  }

  std::optional<JXError> recorded;
  std::optional<Value> profile;
  std::optional<Array> certsInfo;
  bool encrypted = false;
  bool success = false;

  // Moves the profile and the certificates into the result, so it must be the last step on each
  // path. An error the caller has already stored is not overwritten.
  auto finish = [&]() {
    if (recorded && error != nullptr && !error->has_value()) *error = *recorded;
    Dictionary result;
    if (profile) result.set("profile", std::move(*profile));
    if (certsInfo) result.set("certsInfo", std::move(*certsInfo));
    if (encrypted) result.set("encrypted", true);
    result.set("success", success);
    return result;
  };

  qb::profile::CmsEnvelope envelope = qb::profile::ExtractFromCMSEnvelope(data);
  if (!envelope.empty()) {
    // An invalid signature ends decoding at once: "success" is false, and neither the document nor
    // the certificates are handed out.
    if (envelope.signatureInvalid) {
      recorded = profileError(kQBProfileError_SignatureInvalid);
      return finish();
    }
    profile = std::move(envelope.payload);
    certsInfo = qb::profile::PackCMSCertsInfo(envelope.certificatesInfo);
  }

  // Reached by plain profiles, and also by a message whose content gave no property list. In that
  // second case the message bytes themselves are read, which supplies the reader's error.
  if (!profile) {
    auto parsed = qb::plist::read(data);
    if (parsed) {
      profile = std::move(*parsed);
    } else {
      recorded = qb::profile::readerError(parsed.error());
    }
  }

  if (!profile || !profile->isDictionary()) {
    // A reader error recorded above is kept as the more exact one. This code covers data that
    // parsed but whose top level is, for example, an array.
    if (!recorded) recorded = profileError(kQBProfileError_UnsupportedProfileFormat);
    profile.reset();
    success = true;  // the missing "profile" entry is what tells the caller
    return finish();
  }

  Dictionary& dictionary = *profile->asDictionary();
  if (const Value* encryptedContent = dictionary.find("EncryptedPayloadContent")) {
    // Set before decryption is tried, so the result says "encrypted" even when the content could
    // not be opened.
    encrypted = true;
    qb::profile::CmsEnvelope inner;
    if (const Data* bytes = encryptedContent->asData()) {
      inner = qb::profile::ExtractFromCMSEnvelope(bytes->bytes());
    }
    // Only encrypted content counts: a signed message here would pass its content off as
    // decrypted payloads, unchecked and reported as encrypted.
    if (!inner.enveloped) inner = {};
    if (inner.payload && inner.payload->isArray()) {
      // The payloads are taken out before the erase, which ends the life of the value
      // encryptedContent points to. The set then puts them where an unencrypted profile keeps its
      // payloads, so later code needs no separate case.
      Value payloads = std::move(*inner.payload);
      dictionary.erase("EncryptedPayloadContent");
      dictionary.set("PayloadContent", std::move(payloads));
      success = true;
    } else {
      qb::logMessage(qb::LogLevel::Failure,
                     inner.payload ? "Result of decrypting 'EncryptedPayloadContent' was not an "
                                     "array"
                                   : "Unable to decrypt encrypted profile");
      // The document stays in the result with its encrypted content in place; "success" being
      // false is what stops profileFromData from building from it.
      recorded = profileError(kQBProfileError_CantDecryptProfile);
      success = false;
    }
  } else {
    success = true;
  }
  return finish();
}

std::shared_ptr<QBProfile> QBProfile::initWithData(std::span<const std::uint8_t> data,
                                                   std::optional<JXError>* error) {
  return qb::profile::profileFromData(data, error);
}

// Decodes, lets the optional inspect callback see the document, then builds the profile and
// attaches the certificate records and the encryption mark. On failure it returns null and reports
// one error.
std::shared_ptr<QBProfile> qb::profile::profileFromData(
    std::span<const std::uint8_t> data, std::optional<JXError>* error,
    const std::function<void(const Dictionary& document)>& inspect) {
  std::optional<JXError> decodeError;
  auto decoded = QBProfile::decodeProfileData(data, &decodeError);
  Value* profileValue = decoded ? decoded->find("profile") : nullptr;
  const Value* successValue = decoded ? decoded->find("success") : nullptr;
  const bool success = successValue && successValue->asBoolean() && *successValue->asBoolean();
  std::optional<JXError> buildError;
  if (profileValue != nullptr && success) {
    // Has to run before the build, which moves the document away. The callback may therefore see a
    // document for which no profile is made in the end.
    if (inspect) inspect(*profileValue->asDictionary());
    // The decoded document is ours alone: its payloads move into the profile.
    if (auto profile = QBProfile::initWithConfigurationProfileDictionary(
            std::move(*profileValue->asDictionary()), &buildError)) {
      // Still readable after the move above, because the certificates are a separate entry of the
      // decoded result.
      if (const Value* certs = decoded->find("certsInfo")) {
        profile->setUserData(*certs, "CMSCertificatesInfo");
      }
      if (decoded->find("encrypted") != nullptr) profile->setUserData(Value(true), "WasEncrypted");
      return profile;
    }
  }
  // The decoding error comes first, as it is the earlier cause. The general code is for a build
  // that failed without giving a reason.
  if (decodeError) {
    qb::setError(error, std::move(*decodeError));
  } else if (buildError) {
    qb::setError(error, std::move(*buildError));
  } else {
    qb::setError(error, qb::profile::profileError(kQBProfileError_UnsupportedProfileFormat));
  }
  return nullptr;
}
