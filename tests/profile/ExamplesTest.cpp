// The sample profiles in examples/ decode as the library reads them and carry what their README
// promises: identifiers, payloads, preference domains and settings, the removal password, and a
// signature that is trusted exactly when the test CA is an anchor.
#include <gtest/gtest.h>
#include <quorbis/profile/QBProfile.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using qb::plist::Dictionary;
using qb::plist::Value;

constexpr std::string_view kCustomPreferences = "com.zorvane.Kestrin.preferences";
constexpr std::string_view kRemovalPassword = "com.zorvane.profileRemovalPassword";

// Reads from the source tree through a path fixed at build time, so the tests do not depend on the
// working directory.
fs::path example(std::string_view name) { return fs::path(QUORBIS_SOURCE_DIR) / "examples" / name; }

// A decoding failure is recorded with its error text but does not stop the test, and null is
// returned. Callers therefore assert on the result before using it.
std::shared_ptr<QBProfile> decode(std::string_view name) {
  std::optional<JXError> error;
  auto profile = QBProfile::initWithData(qb::testing::readFile(example(name)), &error);
  EXPECT_NE(profile, nullptr) << name << ": " << (error ? error->JXVerboseDescription() : "");
  return profile;
}

// What one sample must contain. Payload types are listed in document order and compared in that
// order.
struct Sample {
  std::string_view file;
  std::string_view identifier;
  std::vector<std::string_view> payloadTypes;
  // Every preference domain of the custom-preferences payloads, with its settings.
  Dictionary preferences;
  bool removalPassword = false;
};

// Shared by the signed sample and its unsigned source, which must carry the same settings.
const Dictionary kUpdates{{"org.quorbis.examples.updates",
                           Dictionary{{"AutomaticCheckEnabled", true}, {"ScheduleFrequency", 7}}}};

// Built on the first call, when the constants above that it copies from have already been
// initialised.
const std::vector<Sample>& samples() {
  static const std::vector<Sample> table = {
      {"custom-preferences.qbprofile",
       "org.quorbis.examples.custom-preferences",
       {kCustomPreferences},
       Dictionary{{"org.quorbis.examples.dock",
                   Dictionary{{"tilesize", 48}, {"orientation", "bottom"}, {"autohide", true}}},
                  {"org.quorbis.examples.browser",
                   Dictionary{{"HomePage", "https://intranet.example.org/"},
                              {"ShowBookmarksBar", true}}}}},
      {"removal-password.qbprofile",
       "org.quorbis.examples.removal-password",
       {kCustomPreferences, kRemovalPassword},
       Dictionary{{"org.quorbis.examples.screensaver",
                   Dictionary{{"idleTime", 300}, {"askForPassword", true}}}},
       true},
      {"signed-preferences.plist",
       "org.quorbis.examples.signed-preferences",
       {kCustomPreferences},
       kUpdates},
      {"signed-preferences.qbprofile",
       "org.quorbis.examples.signed-preferences",
       {kCustomPreferences},
       kUpdates},
      {"wifi-profile.plist",
       "org.example.office.wifi",
       {"org.example.wifi.managed", "org.example.proxy"},
       {}},
  };
  return table;
}

TEST(Examples, EachDecodesAndCarriesWhatItClaims) {
  // Requires at least two parts joined by dots, since the whole name has to match: "org.quorbis"
  // would pass, while "dock" alone would not.
  const std::regex domainName("[A-Za-z0-9_-]+(\\.[A-Za-z0-9_-]+)+");
  for (const Sample& sample : samples()) {
    SCOPED_TRACE(sample.file);
    auto profile = decode(sample.file);
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->profileIdentifier(), sample.identifier);
    EXPECT_EQ(profile->profileType(), "Configuration");
    EXPECT_EQ(profile->profileVersion(), 1u);
    ASSERT_TRUE(profile->configurationItems());

    std::vector<std::string_view> types;
    // Gathers the domains of all custom-preferences payloads into one dictionary, so the
    // comparison does not depend on how a sample divides them among its payloads.
    Dictionary preferences;
    for (const Value& item : *profile->configurationItems()) {
      const Dictionary* payload = item.asDictionary();
      ASSERT_NE(payload, nullptr);
      for (const char* key : {"PayloadType", "PayloadIdentifier", "PayloadUUID"}) {
        EXPECT_TRUE(payload->find(key) && payload->find(key)->asString()) << key;
      }
      const std::string& type = *payload->find("PayloadType")->asString();
      types.push_back(type);
      // Other payloads count towards the list of types only. That is why the Wi-Fi sample expects
      // two types but no preferences.
      if (type != kCustomPreferences) continue;
      const Value* content = payload->find("PayloadContent");
      ASSERT_TRUE(content && content->asDictionary());
      for (const auto& domain : *content->asDictionary()) {
        EXPECT_TRUE(std::regex_match(domain.key, domainName)) << domain.key;
        preferences.set(domain.key, domain.value);
      }
    }
    EXPECT_EQ(types, sample.payloadTypes);
    EXPECT_EQ(preferences, sample.preferences);

    // Checked for every sample, so a removal password turning up where none is declared fails as
    // well.
    EXPECT_EQ(profile->haveRemovalPassword(), sample.removalPassword);
    if (sample.removalPassword) {
      EXPECT_TRUE(profile->removalPasswordMatches("quorbis-demo"));
    }
  }
}

// Points the library at a fresh root for the test and back at the previous one afterwards.
class SignedExample : public testing::Test {
 protected:
  // Google Test builds a new fixture object for each test, so the test starts under a root to
  // which it has added no anchor.
  qb::testing::TempRoot root_;
};

TEST_F(SignedExample, IsTrustedOnlyWithTheTestCaAsAnchor) {
  // Has to be decoded before the anchor is copied in. State 2 is what a signature gets without a
  // matching anchor, and state 1, further down, is what it gets with one.
  auto untrusted = decode("signed-preferences.qbprofile");
  ASSERT_NE(untrusted, nullptr);
  EXPECT_EQ(untrusted->verificationState(), 2);
  // The signer's name is available even while the signature is not trusted, so a name alone says
  // nothing about trust.
  EXPECT_EQ(untrusted->signerName(), "Quorbis Examples Profile Signer");

  // The directories must exist first, because copying a file does not create them.
  fs::create_directories(root_ / "etc/quorbis/anchors");
  fs::copy_file(example("test-ca.pem"), root_ / "etc/quorbis/anchors/test-ca.pem");
  // Decodes the file again instead of asking the first profile. The changed state shows that an
  // anchor added later takes effect at the next decoding within the same process.
  auto trusted = decode("signed-preferences.qbprofile");
  ASSERT_NE(trusted, nullptr);
  EXPECT_EQ(trusted->verificationState(), 1);
  EXPECT_EQ(trusted->signerName(), "Quorbis Examples Profile Signer");

  // The signed document is the .plist it is rebuilt from, not an older edit of it.
  auto source = decode("signed-preferences.plist");
  ASSERT_NE(source, nullptr);
  // Compares identity, description and payloads, so an edit to the source that was not followed by
  // signing it again fails here.
  EXPECT_EQ(trusted->profileUUID(), source->profileUUID());
  EXPECT_EQ(trusted->configurationDescription(), source->configurationDescription());
  EXPECT_EQ(trusted->configurationItems(), source->configurationItems());
}

}  // namespace
