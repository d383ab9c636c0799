/*
 * Answers questions about a built profile by scanning its payload list and its internal data:
 * which kinds of payload it holds, whether it may be removed, and which certificate references
 * belong to a payload. The scans skip entries that are not dictionaries or have no string type,
 * and treat an absent payload list as no match. The removal decision draws on the password lookup,
 * on the source recorded in the internal data and, for cloud-configured profiles, on the
 * enrollment record. Pointers handed out by the lookups point into the profile, so they must not
 * outlive it or a change to its payload list.
 */
#include <quorbis/enrollment/InstalledConfigurationInfo.h>
#include <quorbis/profile/PayloadTypes.h>
#include <quorbis/profile/QBProfile.h>

#include <array>
#include <chrono>

#include "foundation/log/Log.h"
#include "platform/base/ProcessContext.h"
#include "profile/inspect/Inspection.h"

using qb::plist::Array;
using qb::plist::Dictionary;
using qb::plist::Value;

namespace {

// A failed removal-password guess always costs this long.
constexpr std::chrono::seconds kMismatchDelay{1};

const std::string* payloadType(const Value& payload) {
  const Dictionary* dictionary = payload.asDictionary();
  return dictionary != nullptr ? dictionary->getString("PayloadType") : nullptr;
}

// Stops at the first payload whose type equals a candidate exactly, letter case included.
template <std::size_t N>
bool hasPayloadOfTypes(const QBProfile& profile, const std::array<std::string_view, N>& types) {
  const auto& items = profile.configurationItems();
  if (!items) {
    return false;
  }
  for (const Value& payload : *items) {
    const std::string* type = payloadType(payload);
    if (type == nullptr) {
      continue;
    }
    for (std::string_view candidate : types) {
      if (*type == candidate) {
        return true;
      }
    }
  }
  return false;
}

// A removal password that is absent or an empty string locks nothing. A value of another kind is
// still a password: it is not ours to drop a lock because its value came in a form we cannot read.
bool passwordIsEmpty(const Value* password) {
  if (password == nullptr) {
    return true;
  }
  const std::string* text = password->asString();
  return text != nullptr && text->empty();
}

// Folds only the letters A to Z, so the outcome does not depend on the locale; other bytes must
// match as they are.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

namespace qb::inspect {

bool constantTimeEquals(std::string_view secret, std::string_view guess) {
  // Walk the guess whatever it holds, and fold every difference into one accumulator, so that the
  // loop never ends early on the first differing byte. The secret is read modulo its length so an
  // over-long guess does not read past it; the lengths are compared the same way.
  volatile unsigned char difference = secret.size() == guess.size() ? 0 : 1;
  // With secret "abc" and guess "abcabc" the modulo makes every byte pair equal, and only the
  // starting value of 1, set because 3 and 6 differ, makes the answer false.
  const std::size_t secretSize = secret.size();
  for (std::size_t i = 0; i < guess.size(); ++i) {
    const unsigned char s =
        secretSize == 0 ? 0 : static_cast<unsigned char>(secret[i % secretSize]);
    difference =
        static_cast<unsigned char>(difference | (s ^ static_cast<unsigned char>(guess[i])));
  }
  return difference == 0;
}

}  // namespace qb::inspect

// The first removal-password payload decides: when it lacks the "RemovalPassword" key the result
// is null, and later payloads are not looked at.
const Value* GetProfileRemovalPassword(const QBProfile* profile) {
  if (profile == nullptr || !profile->configurationItems()) {
    return nullptr;
  }
  for (const Value& payload : *profile->configurationItems()) {
    const std::string* type = payloadType(payload);
    if (type != nullptr && *type == kQBRemovalPasswordPayloadType) {
      // The dictionary cannot be null here, since payloadType finds a type only in a dictionary.
      return payload.asDictionary()->find("RemovalPassword");
    }
  }
  return nullptr;
}

bool QBProfile::haveRemovalPassword() const {
  return !passwordIsEmpty(GetProfileRemovalPassword(this));
}

// An absent guess and an empty one are alike, and both match at once when the profile has no
// password or an empty one. A stored password that is not text matches no guess, so such a profile
// stays locked.
bool QBProfile::removalPasswordMatches(std::optional<std::string_view> password) const {
  const Value* stored = GetProfileRemovalPassword(this);
  const bool guessIsEmpty = !password || password->empty();
  if (passwordIsEmpty(stored) && guessIsEmpty) {
    return true;
  }
  if (stored != nullptr && password) {
    if (const std::string* text = stored->asString();
        text != nullptr && qb::inspect::constantTimeEquals(*text, *password)) {
      return true;
    }
  }
  // Each path that returns false passes through this wait, including a non-empty guess against a
  // profile that has no password.
  qb::platform::ProcessContext::process().clock().sleepFor(kMismatchDelay);
  return false;
}

// For a profile from cloud configuration the enrollment record alone decides; the profile's own
// removal flag and password are not consulted. For another non-empty source, removal is disallowed
// when the flag is set and no password offers a way out. Without a source the answer is false.
bool QBProfile::adminRemovalDisallowed() const {
  const Dictionary* data = internalData();
  const std::string* source = data != nullptr ? data->getString("ManagedSource") : nullptr;
  if (source != nullptr && *source == "CloudConfiguration") {
    // The enrollment record the profile was installed with, else the one installed now. Info that
    // is not a dictionary tells nothing, like info that is absent.
    const Dictionary* info = data->getDictionary("CloudConfiguration_Info");
    // Declared outside the block below because `info` may point into it until the return.
    std::optional<Dictionary> installed;
    if (info == nullptr) {
      QBGetInstalledConfigurationInfo(&installed);
      info = installed ? &*installed : nullptr;
    }
    return qb::inspect::enrollmentRecordIsMDMUnremovable(info);
  }
  return source != nullptr && !source->empty() && removaldisallowed() && !haveRemovalPassword();
}

bool QBProfile::profileHas8021XPayload() const {
  const bool has = hasPayloadOfTypes(*this, kQB8021XPayloadTypes);
  qb::logMessage(qb::LogLevel::Debug, "profileHas8021XPayload = %d", has ? 1 : 0);
  return has;
}

bool QBProfile::profileHasVPNPayload() const {
  const bool has = hasPayloadOfTypes(*this, kQBVPNPayloadTypes);
  qb::logMessage(qb::LogLevel::Debug, "profileHasVPNPayload = %d", has ? 1 : 0);
  return has;
}

bool QBProfile::profileHasAccountsPayload() const {
  const bool has = hasPayloadOfTypes(*this, kQBAccountsPayloadTypes);
  qb::logMessage(qb::LogLevel::Debug, "profileHasAccountsPayload = %d", has ? 1 : 0);
  return has;
}

// Bit 1 is set from the start and means something only together with another bit. A profile with
// VPN and accounts payloads gives 1 + 2 + 32 = 35, while one with none of the three kinds gives 0,
// not 1.
std::uint32_t QBProfile::accessBitFlagsForProfile() const {
  std::uint32_t bits = 1;
  if (profileHasVPNPayload()) {
    bits |= 2;
  }
  if (profileHas8021XPayload()) {
    bits |= 4;
  }
  if (profileHasAccountsPayload()) {
    bits |= 32;
  }
  return bits == 1 ? 0 : bits;
}

std::optional<Array> QBProfile::certificateReferencesFromPayload(
    std::string_view payloadUUID) const {
  return FindCertRefsInPayload(this, payloadUUID, "Certificate");
}

std::optional<Array> QBProfile::identityCertificateReferencesFromPayload(
    std::string_view payloadUUID) const {
  return FindCertRefsInPayload(this, payloadUUID, "IdentityCertificate");
}

std::optional<Array> QBProfile::identityPrivateKeyReferencesFromPayload(
    std::string_view payloadUUID) const {
  return FindCertRefsInPayload(this, payloadUUID, "IdentityPrivateKey");
}

// Looks up the first "PersistentCertificateRef" record whose payload UUID matches, then reads the
// entry named by `kind`. The result is a copy, so it stays valid after the profile changes. Null
// means that an argument was empty or that the record or entry was not found or not usable; an
// array that is present but empty comes back as an empty array.
std::optional<Array> FindCertRefsInPayload(const QBProfile* profile, std::string_view payloadUUID,
                                           std::string_view kind) {
  if (profile == nullptr || payloadUUID.empty() || kind.empty()) {
    return std::nullopt;
  }
  const Dictionary* data = profile->internalData();
  const Array* records = data != nullptr ? data->getArray("PersistentCertificateRef") : nullptr;
  if (records == nullptr) {
    return std::nullopt;
  }
  const Dictionary* found = nullptr;
  for (const Value& record : *records) {
    const Dictionary* dictionary = record.asDictionary();
    const std::string* uuid =
        dictionary != nullptr ? dictionary->getString("PayloadUUID") : nullptr;
    // Payload UUIDs are hexadecimal text; their letter case is not part of their identity.
    if (uuid != nullptr && equalsIgnoringAsciiCase(*uuid, payloadUUID)) {
      found = dictionary;
      break;
    }
  }
  if (found == nullptr) {
    return std::nullopt;
  }
  const Value* value = found->find(kind);
  if (value == nullptr) {
    return std::nullopt;
  }
  // A single reference is stored as bare data; wrapping it lets callers handle one and many alike.
  if (value->isData()) {
    return Array{*value};
  }
  if (const Array* references = value->asArray()) {
    return *references;
  }
  const std::string kindText(kind);
  qb::logMessage(qb::LogLevel::Failure,
                 "FindCertRefsInPayload: Unexpected object type (%s) for '%s'",
                 std::string(qb::plist::kindName(value->kind())).c_str(), kindText.c_str());
  return std::nullopt;
}

// Payloads are tried in document order, and each is checked both by its own type and by its
// domains. If a custom-preferences payload holding the domain "a.b" comes before a payload of type
// "a.b", the custom-preferences one is returned.
const Dictionary* GetFirstPayloadOfType(const QBProfile* profile, std::string_view payloadType) {
  if (profile == nullptr || payloadType.empty() || !profile->configurationItems()) {
    return nullptr;
  }
  for (const Value& payload : *profile->configurationItems()) {
    const Dictionary* dictionary = payload.asDictionary();
    const std::string* type =
        dictionary != nullptr ? dictionary->getString("PayloadType") : nullptr;
    if (type == nullptr) {
      continue;
    }
    if (*type == payloadType) {
      // The whole payload is returned, so a caller has to tell a direct match from a
      // custom-preferences one by its "PayloadType".
      return dictionary;
    }
    // A custom-preferences payload stands for every preference domain it holds.
    if (*type == kQBCustomPreferencesPayloadType) {
      const Dictionary* domains = dictionary->getDictionary("PayloadContent");
      if (domains != nullptr && domains->contains(payloadType)) {
        return dictionary;
      }
    }
  }
  return nullptr;
}
