// Payload inspection of a profile read from a store record: a document dictionary whose
// "internalData" is the profile's user data. Every answer must agree with the payloads and user
// data it was computed from. Wrong removal passwords are tried too: the wait each one costs is
// counted on a clock that does not spend it.
#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/profile/QBProfile.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "FuzzCheck.h"
#include "platform/base/FileSystemRoot.h"
#include "platform/base/ProcessContext.h"
#include "platform/base/ScopedOverride.h"
#include "profile/inspect/Inspection.h"

namespace {

using qb::plist::Array;
using qb::plist::Dictionary;
using qb::plist::Value;

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Counts the waits asked for instead of spending them.
class CountingClock final : public qb::platform::Clock {
 public:
  time_point now() override { return now_; }
  void sleepFor(duration span) override {
    now_ += span;
    ++sleeps_;
  }
  int sleeps() const { return sleeps_; }

 private:
  time_point now_{};
  int sleeps_ = 0;
};

// True when `guess` is refused after exactly one second's wait.
bool refusedAfterOneSecond(const QBProfile& profile, std::optional<std::string_view> guess) {
  CountingClock clock;
  const qb::platform::ScopedOverride<qb::platform::Clock> scoped(clock);
  const bool refused = !profile.removalPasswordMatches(guess);
  return refused && clock.sleeps() == 1 &&
         clock.now() - CountingClock::time_point{} == std::chrono::seconds(1);
}

void checkRemovalPassword(const QBProfile& profile) {
  const Value* stored = GetProfileRemovalPassword(&profile);
  const std::string* text = stored != nullptr ? stored->asString() : nullptr;
  const bool empty = stored == nullptr || (text != nullptr && text->empty());
  QB_FUZZ_CHECK(profile.haveRemovalPassword() == !empty);
  if (empty) {
    QB_FUZZ_CHECK(profile.removalPasswordMatches(std::nullopt));
    QB_FUZZ_CHECK(profile.removalPasswordMatches(""));
    QB_FUZZ_CHECK(refusedAfterOneSecond(profile, "x"));
  } else if (text != nullptr) {
    QB_FUZZ_CHECK(profile.removalPasswordMatches(*text));
    QB_FUZZ_CHECK(refusedAfterOneSecond(profile, *text + "x"));
    QB_FUZZ_CHECK(refusedAfterOneSecond(profile, std::nullopt));
  } else {
    // A password that is not text is a lock no guess opens.
    QB_FUZZ_CHECK(refusedAfterOneSecond(profile, ""));
  }
}

void checkAccessBits(const QBProfile& profile) {
  const bool vpn = profile.profileHasVPNPayload();
  const bool dot1x = profile.profileHas8021XPayload();
  const bool accounts = profile.profileHasAccountsPayload();
  const std::uint32_t expected =
      (vpn || dot1x || accounts) ? 1u | (vpn ? 2u : 0u) | (dot1x ? 4u : 0u) | (accounts ? 32u : 0u)
                                 : 0u;
  QB_FUZZ_CHECK(profile.accessBitFlagsForProfile() == expected);
}

void checkFirstPayloads(const QBProfile& profile) {
  if (!profile.configurationItems()) return;
  const Array& items = *profile.configurationItems();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Dictionary* payload = items[i].asDictionary();
    const std::string* type = payload != nullptr ? payload->getString("PayloadType") : nullptr;
    if (type == nullptr || type->empty()) continue;
    const Dictionary* found = GetFirstPayloadOfType(&profile, *type);
    QB_FUZZ_CHECK(found != nullptr);
    // The answer is one of the payloads, no later than this one, and stands for the type.
    std::size_t at = 0;
    while (at < items.size() && items[at].asDictionary() != found) ++at;
    QB_FUZZ_CHECK(at <= i);
    const std::string* foundType = found->getString("PayloadType");
    QB_FUZZ_CHECK(foundType != nullptr);
    if (*foundType != *type) {
      QB_FUZZ_CHECK(*foundType == "com.zorvane.Kestrin.preferences");
      const Dictionary* domains = found->getDictionary("PayloadContent");
      QB_FUZZ_CHECK(domains != nullptr && domains->contains(*type));
    }
  }
}

void checkReferences(const QBProfile& profile) {
  const Dictionary* data = profile.internalData();
  const Array* records = data != nullptr ? data->getArray("PersistentCertificateRef") : nullptr;
  if (records == nullptr) return;
  std::set<std::string> seen;
  for (const Value& record : *records) {
    const Dictionary* dictionary = record.asDictionary();
    const std::string* uuid =
        dictionary != nullptr ? dictionary->getString("PayloadUUID") : nullptr;
    if (uuid == nullptr || uuid->empty()) continue;
    // Only the first record of a payload (its UUID ignoring case) answers for it.
    const bool first = seen.insert(upper(*uuid)).second;
    for (const char* kind : {"Certificate", "IdentityCertificate", "IdentityPrivateKey"}) {
      const auto references = FindCertRefsInPayload(&profile, *uuid, kind);
      QB_FUZZ_CHECK(FindCertRefsInPayload(&profile, upper(*uuid), kind) == references);
      if (!first) continue;
      const Value* stored = dictionary->find(kind);
      if (stored != nullptr && stored->isData()) {
        QB_FUZZ_CHECK(references == Array{*stored});
      } else if (stored != nullptr && stored->isArray()) {
        QB_FUZZ_CHECK(references == *stored->asArray());
      } else {
        QB_FUZZ_CHECK(!references);
      }
    }
  }
}

void checkAdminRemoval(const QBProfile& profile) {
  const Dictionary* data = profile.internalData();
  const std::string* source = data != nullptr ? data->getString("ManagedSource") : nullptr;
  const bool answer = profile.adminRemovalDisallowed();
  if (source != nullptr && *source == "CloudConfiguration") return;
  QB_FUZZ_CHECK(answer == (source != nullptr && !source->empty() && profile.removaldisallowed() &&
                           !profile.haveRemovalPassword()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  // An enrollment profile without its own record reads the installed one: keep that off the
  // machine's files.
  qb::platform::setFileSystemRoot("/nonexistent/quorbis-fuzz-root");

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view secret = text.substr(0, size / 2), guess = text.substr(size / 2);
  QB_FUZZ_CHECK(qb::inspect::constantTimeEquals(secret, guess) == (secret == guess));
  QB_FUZZ_CHECK(qb::inspect::constantTimeEquals(guess, guess));

  auto value = qb::plist::read(std::span(data, size));
  if (!value.has_value() || !value.value().isDictionary()) return 0;
  const Dictionary& document = *value.value().asDictionary();
  auto profile = QBProfile::initWithConfigurationProfileDictionary(&document);
  if (profile == nullptr) {
    // Inspection does not depend on validation: look at the payloads of a refused document too.
    profile = QBProfile::makeEmpty();
    if (const Value* content = document.find("PayloadContent")) {
      profile->priv_SetConfigurationItems(content->isArray() ? *content->asArray()
                                                             : Array{*content});
    }
  }
  AddExtraProfileDictFieldsToQBProfile(&document, profile.get());

  checkRemovalPassword(*profile);
  checkAccessBits(*profile);
  checkFirstPayloads(*profile);
  checkReferences(*profile);
  checkAdminRemoval(*profile);
  return 0;
}
