/*
 * Checks how the server's setup configuration becomes a list of accounts to create, how install
 * options are assembled from several sources, and that an ordinary caller may not install. Inputs
 * and expected results are written as property-list fragments, which parse turns into dictionaries
 * for comparison by value.
 */
#include <quorbis/enrollment/ActivationProfile.h>
#include <quorbis/foundation/PlistCodec.h>

#include <gtest/gtest.h>

#include "enrollment/ActivationSetup.h"
#include "platform/base/ProcessContext.h"
#include "platform/base/ScopedOverride.h"
#include "platform/log/SystemLog.h"
#include "support/TestSupport.h"

namespace qb::enrollment {
namespace {

using plist::Dictionary;

// Wraps the fragment in a plist element and reads it. Unreadable XML records a failure and yields
// an empty dictionary, so callers can use the result without a check.
Dictionary parse(const std::string& xml) {
  auto value = plist::read(qb::testing::bytesOf("<plist>" + xml + "</plist>"));
  EXPECT_TRUE(value.has_value()) << xml;
  return value.has_value() && value.value().asDictionary() ? *value.value().asDictionary()
                                                           : Dictionary();
}

TEST(ActivationSetup, TheSetupAccountResultFollowsTheServersSetupConfiguration) {
  const std::string hash = "<key>passwordHash</key><data>AAEC</data>";
  struct Case {
    const char* name;
    std::string setupInfo;
    std::optional<std::string> expected;  // none: no result
  };
  // An array, even an empty one, keeps AdminAccount from being used, so the second case has no
  // Users entry. When the entry is not an array, AdminAccount supplies the user, and the missing
  // fullName is filled from shortName. With neither name present, none is made up. Each user
  // listed gains admin set to true.
  const Case cases[] = {
      {"no setup configuration", "<dict/>", std::nullopt},
      {"an empty array wins over the dictionary",
       "<dict><key>SetupConfiguration</key><dict><key>SkipPrimarySetupAccountCreation</key><true/>"
       "<key>AutoSetupAdminAccounts</key><array/><key>AdminAccount</key><dict><key>shortName</key>"
       "<string>x</string></dict></dict></dict>",
       "<dict><key>SkipPrimarySetupAccountCreation</key><true/></dict>"},
      {"a dictionary in place of the array",
       "<dict><key>SetupConfiguration</key><dict><key>AutoSetupAdminAccounts</key><dict/>"
       "<key>AdminAccount</key><dict><key>shortName</key><string>admin</string>"
       "<key>hidden</key><true/></dict></dict></dict>",
       "<dict><key>Users</key><array><dict><key>shortName</key><string>admin</string>"
       "<key>fullName</key><string>admin</string><key>hidden</key><true/>"
       "<key>admin</key><true/></dict></array></dict>"},
      {"no names, a hash",
       "<dict><key>SetupConfiguration</key><dict><key>AutoSetupAdminAccounts</key><array><dict>" +
           hash + "</dict></array></dict></dict>",
       "<dict><key>Users</key><array><dict>" + hash +
           "<key>admin</key><true/></dict></array></dict>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::LogCapture log;
    const auto result = setupAccountResult(parse(c.setupInfo));
    // Presence is compared first and ends the test on a mismatch, so the expected text below
    // exists whenever there is a result.
    ASSERT_EQ(result.has_value(), c.expected.has_value());
    if (result) {
      EXPECT_EQ(*result, parse(*c.expected));
    }
    // The password hash is passed on in the result but must not appear in any log message.
    for (const auto& record : log.records()) EXPECT_EQ(record.message.find("AAEC"), std::string::npos);
  }
}

TEST(ActivationSetup, TheInstallOptionsMarkACloudConfigurationInstall) {
  Dictionary caller;
  // The caller's own ManagedSource must be overwritten, while its unrelated entry has to survive.
  caller.set("ManagedSource", "Mine");
  caller.set("Other", 1);
  Dictionary cache;
  cache.set("CloudConfigProfile", Dictionary());
  // The empty GUID still produces its key, with an empty string. With the null pointer passed
  // here, ActivationAuth is present as an empty dictionary.
  const Dictionary options = activationInstallOptions(&caller, "", cache, nullptr, true);
  EXPECT_EQ(options,
            parse("<dict><key>UserData</key><dict><key>ManagedSource</key>"
                  "<string>CloudConfiguration</string><key>Other</key><integer>1</integer>"
                  "<key>CloudConfiguration_UserGUID</key><string></string>"
                  "<key>CloudConfiguration_Info</key><dict><key>CloudConfigProfile</key><dict/>"
                  "</dict></dict><key>OtherOpts</key><dict><key>ActivationAuth</key><dict/>"
                  "<key>ForSetupAssistant</key><integer>1</integer></dict></dict>"));
}

TEST(ActivationSetup, InstallingIsRefusedToAnOrdinaryCaller) {
  platform::ScopedOverride<platform::CallerIdentity> caller(platform::CallerIdentity{501, 20});
  // The data is no profile at all, so this code shows that the caller is judged before the
  // content.
  auto error = QBInstallActivationProfile(plist::Data(std::string_view("x")), nullptr);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), -54);
}

}  // namespace
}  // namespace qb::enrollment
