/*
 * Checks the management queries against a scripted tools interface and a temporary file-system
 * root. The fixture resets Script, enters its functions in an operations table and puts that table
 * in force for the length of one test, so a query that asks the tools interface ends up in Script.
 * A test sets the answers in Script or writes flag and settings files under the root, calls a
 * query, and compares the result, the recorded calls and the captured log. Whether the
 * installed-profiles flag file exists decides whether several queries ask at all. An operation set
 * to null plays a tools interface too old to have it.
 */
#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/foundation/StorePaths.h>
#include <quorbis/plugins/ManagementStatus.h>
#include <quorbis/profile/QBProfile.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/base/FileSystemRoot.h"
#include "platform/base/ScopedOverride.h"
#include "platform/log/SystemLog.h"
#include "platform/sessions/LoginSessions.h"
#include "plugins/tools/ToolsInterface.h"
#include "support/FakeUserDirectory.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using qb::platform::LogCapture;
using qb::platform::ScopedOverride;
using qb::plist::Array;
using qb::plist::Dictionary;
using qb::plist::Value;

// The tools interface as a test scripts it: what each operation answers and what it was given.
struct Script {
  // Static because the operations are plain functions and ignore the void* they are given; there
  // is no object for them to record into.
  static inline int statusCalls = 0;
  static inline std::optional<Dictionary> lastRequest;
  static inline Dictionary status;
  static inline bool accountAnswer = true;
  static inline int accountCalls = 0;
  static inline std::optional<Dictionary> removed;
  static inline int checkIns = 0;

  // The fields outlive a test, so without this the counts and requests of one test would show up
  // in the next.
  static void reset() {
    statusCalls = accountCalls = checkIns = 0;
    lastRequest.reset();
    removed.reset();
    status = Dictionary();
    accountAnswer = true;
  }
  // Counts calls without a request too, but those leave lastRequest as it was.
  static std::optional<Dictionary> getStatus(void*, const Dictionary* request) {
    ++statusCalls;
    if (request != nullptr) lastRequest = *request;
    return status;
  }
  // Ignores which account is asked about; the test chooses the answer beforehand.
  static bool isAccount(void*, std::string_view, std::string_view) {
    ++accountCalls;
    return accountAnswer;
  }
  // Leaves the error alone, so when a test finds its error cleared, that was done by the function
  // under test.
  static bool remove(void*, const Dictionary& request, std::optional<JXError>*) {
    removed = request;
    return true;
  }
  static void checkIn(void*) { ++checkIns; }
  static bool policy(void*) { return true; }
};

// Members are constructed before SetUp runs, so the table is already in force when its entries are
// filled in. That works because the interface refers to ops_ by address, which also lets a test
// take an operation away halfway through.
class ManagementStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    Script::reset();
    ops_.getManagementStatus = Script::getStatus;
    ops_.isAccount = Script::isAccount;
    ops_.removeSystemProfiles = Script::remove;
    ops_.preLoginCheckIn = Script::checkIn;
    ops_.systemPolicyRulePayloadsAreInstalled = Script::policy;
  }
  // The file is empty: its existence is the whole message. Tests that leave this call out run as
  // an unmanaged machine.
  void profilesInstalled() {
    const fs::path flag = qb::platform::underRoot(QB_ProfilesAreInstalledHintFlagFileLocation());
    fs::create_directories(flag.parent_path());
    qb::testing::writeFile(flag, "");
  }
  // The assertion returns from this helper only; the failure is recorded, but the calling test
  // goes on without the file.
  void writePlist(const fs::path& file, const Value& value) {
    fs::create_directories(file.parent_path());
    auto xml = qb::plist::writeXml(value);
    ASSERT_TRUE(xml);
    qb::testing::writeFile(file, std::string(xml->begin(), xml->end()));
  }

  qb::testing::TempRoot root_{"qbm"};
  qb::tools::ToolsOps ops_;
  // Must stay below ops_: members are destroyed in reverse order, so the override ends before the
  // table it points to is gone.
  ScopedOverride<const qb::tools::ToolsInterface> scopedTools_{qb::tools::ToolsInterface(&ops_)};
};

TEST_F(ManagementStatus, AnUnmanagedMachineAnswersWithoutAskingTheToolsInterface) {
  // Set to true on purpose: were the tools interface asked after all, the enrolment query would
  // have a yes to return.
  Script::status = Dictionary{{"EnrolledInWYN", true}};
  EXPECT_FALSE(QB_QuorbisAreInstalled());
  EXPECT_EQ(QB_GetManagementStatus(nullptr), std::nullopt);
  EXPECT_FALSE(QB_DeviceIsEnrolledViaWYN());
  EXPECT_FALSE(QB_BelmorProfilesAreInstalled());
  QB_PreLoginCheckIn();
  EXPECT_EQ(Script::statusCalls, 0);
  EXPECT_EQ(Script::checkIns, 0);
}

TEST_F(ManagementStatus, TheStatusReadersReadTheirKeys) {
  profilesInstalled();
  // The number 1 serves as a true value here, next to a real boolean.
  Script::status = Dictionary{{"EnrolledInWYN", true},
                              {"MajorOSUpdatesManaged", 1},
                              {"MDMIdentityPersistRef", qb::plist::Data({1, 2})}};
  EXPECT_TRUE(QB_DeviceIsEnrolledViaWYN());
  EXPECT_TRUE(QB_AreMajorOSUpdatesManaged());
  EXPECT_TRUE(QB_BelmorProfilesAreInstalled());
  EXPECT_EQ(QB_GetManagementIdentityPersistRef(), Value(qb::plist::Data({1, 2})));
  // Holds the request of the latest call that had one, so this has to follow the identity query
  // directly.
  EXPECT_EQ(Script::lastRequest, (Dictionary{{"Request", "MDMIdentityPersistRef"}}));
  // Replaces the whole status. The string "yes" does not count as true, and the enrolment key, now
  // missing, reads as false.
  Script::status = Dictionary{{"MajorOSUpdatesManaged", "yes"}};
  EXPECT_FALSE(QB_AreMajorOSUpdatesManaged());
  EXPECT_FALSE(QB_DeviceIsEnrolledViaWYN());
}

TEST_F(ManagementStatus, AProfileCountsAsUserApprovedOnlyWithItsReferenceListed) {
  profilesInstalled();
  Script::status = Dictionary{{"UserApprovedMDMs", Array{"mdm-1"}}};
  // Builds a minimal valid profile and sets only the user data it is given; nullopt leaves the key
  // out, which differs from an empty string.
  auto profileWith = [](std::optional<std::string> source, std::optional<std::string> reference) {
    const Dictionary payload{{"PayloadType", "com.example.x"},
                             {"PayloadUUID", "P-1"},
                             {"PayloadIdentifier", "com.example.mdm.x"},
                             {"PayloadVersion", 1}};
    Dictionary doc{{"PayloadIdentifier", "com.example.mdm"},
                   {"PayloadUUID", "U-1"},
                   {"PayloadType", "Configuration"},
                   {"PayloadDisplayName", "MDM"},
                   {"PayloadVersion", 1},
                   {"PayloadContent", Array{payload}}};
    std::optional<JXError> error;
    auto profile = QBProfile::initWithConfigurationProfileDictionary(&doc, &error);
    EXPECT_NE(profile, nullptr) << (error ? error->localizedDescription() : "");
    // An empty profile keeps the callers from passing on a null pointer after the failure has been
    // recorded. A fatal assertion cannot be used here, because the lambda returns a value.
    if (profile == nullptr) return QBProfile::makeEmpty();
    if (source) profile->setUserData(Value(*source), "ManagedSource");
    if (reference) profile->setUserData(Value(*reference), "MDM_ProfileIdentifier");
    return profile;
  };
  EXPECT_TRUE(
      QB_ProfileInstalledFromUserApprovedManagementService(profileWith("MDM", "mdm-1").get()));
  // From here on one condition is broken at a time: first a reference that is not in the approved
  // list, then a listed reference without a source.
  EXPECT_FALSE(
      QB_ProfileInstalledFromUserApprovedManagementService(profileWith("MDM", "mdm-2").get()));
  EXPECT_FALSE(QB_ProfileInstalledFromUserApprovedManagementService(
      profileWith(std::nullopt, "mdm-1").get()));
  // Capturing starts only now, so the message can come only from the profile with the empty
  // reference.
  LogCapture log;
  EXPECT_FALSE(QB_ProfileInstalledFromUserApprovedManagementService(profileWith("MDM", "").get()));
  EXPECT_TRUE(
      log.contains("Profile 'com.example.mdm' claims to be installed by MDM but contains "
                   "no MDM reference"));
}

TEST_F(ManagementStatus, AnAccountIsManagedByItsLinkUnlessTheToolsInterfaceSaysOtherwise) {
  // With no link among its properties the account is unmanaged, and so is a null one; the count of
  // zero shows that neither needed the tools interface.
  QBAccountRecord account{"acct-1", "jo", "com.example.mail", Dictionary{}};
  EXPECT_FALSE(QB_IsAccountManaged(&account));
  EXPECT_FALSE(QB_IsAccountManaged(nullptr));
  EXPECT_EQ(Script::accountCalls, 0);

  account.properties.set("configProfileIdentifier", "com.example.link");
  EXPECT_TRUE(QB_IsAccountManaged(&account));
  // The link is still there, but a no from the tools interface outweighs it and is logged.
  Script::accountAnswer = false;
  LogCapture log;
  EXPECT_FALSE(QB_IsAccountManaged(&account));
  EXPECT_TRUE(
      log.contains("Account: <com.example.mail ID: acct-1 (jo) is NO LONGER managed by "
                   "profile with linkRef: com.example.link"));
  // One call for the yes and one for the no.
  EXPECT_EQ(Script::accountCalls, 2);

  // With the operation gone the link alone decides, so the answer is true again although
  // accountAnswer is still false.
  ops_.isAccount = nullptr;
  EXPECT_TRUE(QB_IsAccountManaged(&account));
  EXPECT_TRUE(log.contains("ZEVTools is too old to handle QB_IsAccountManaged"));
}

TEST_F(ManagementStatus, FerroxRemovalAndTheLoginWindowCheckInGoToTheToolsInterface) {
  // Filled beforehand to show that a successful removal clears an old error.
  std::optional<JXError> error = JXError("X", 1);
  EXPECT_TRUE(QB_RemoveProfilesWithFerroxPayloads(&error));
  EXPECT_EQ(error, std::nullopt);
  // The flag file does not exist yet at this point, so the removal goes through without it, unlike
  // the check-in below.
  EXPECT_EQ(Script::removed,
            (Dictionary{{"MatchSpec", Dictionary{{"ContainsPayloadType", "com.zorvane.ferrox"}}}}));

  profilesInstalled();
  LogCapture log;
  QB_PreLoginCheckIn();
  EXPECT_EQ(Script::checkIns, 1);
  EXPECT_TRUE(log.contains("QB_PreLoginCheckIn took: "));

  // Both functions now have to do without their operation: the removal reports false, even with no
  // place for an error, and the check-in only logs.
  ops_.removeSystemProfiles = nullptr;
  ops_.preLoginCheckIn = nullptr;
  EXPECT_FALSE(QB_RemoveProfilesWithFerroxPayloads(nullptr));
  EXPECT_TRUE(log.contains("ZEVTools is too old to support QB_RemoveProfilesWithFerroxPayloads"));
  QB_PreLoginCheckIn();
  EXPECT_TRUE(log.contains("ZEVTools doesn't support preLoginCheckIn"));
}

TEST_F(ManagementStatus, CertificatePayloadsUseRPCUnlessTheServerHasAScheme) {
  struct Case {
    const char* name;
    Dictionary payload;
    bool rpc;
  };
  const Case cases[] = {
      {"BareHost",
       {{"CertificateAcquisitionMechanism", "RPC"}, {"CertServer", "ca.example"}},
       true},
      {"Scheme",
       {{"CertificateAcquisitionMechanism", "RPC"}, {"CertServer", "https://ca.example"}},
       false},
      {"NoServer", {{"CertificateAcquisitionMechanism", "RPC"}}, true},
      {"Http", {{"CertificateAcquisitionMechanism", "HTTP"}}, false},
      {"NoMechanism", {}, false},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since the expectation is the same line for all of them.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QB_ADCertificatePayloadUsesRPC(&c.payload), c.rpc);
  }
  EXPECT_FALSE(QB_ADCertificatePayloadUsesRPC(nullptr));
}

TEST_F(ManagementStatus, OnlyAGraphicalSessionCanDisplayUI) {
  using qb::platform::sessions::CallerSessionType;
  // nullopt stands for a caller whose session has no type; it is treated like a text terminal.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"x11", true}, {"wayland", true}, {"mir", true}, {"tty", false}, {std::nullopt, false}};
  for (const auto& [type, graphical] : cases) {
    // Ends with the loop body, so each type is in force for one check only.
    ScopedOverride<CallerSessionType> session(CallerSessionType{type});
    EXPECT_EQ(SessionCanDisplayUI(), graphical) << type.value_or("(none)");
  }
}

TEST_F(ManagementStatus, CloudRestrictionsAndAccessibilityComeFromTheirSettings) {
  // Any non-zero number will do, so 2 is true, while the string "1" is not. The temporary pointers
  // live until the end of the full expression, long enough for the call.
  EXPECT_TRUE(BoolObjIsTrue(std::make_unique<Value>(2).get()));
  EXPECT_FALSE(BoolObjIsTrue(std::make_unique<Value>("1").get()));
  EXPECT_FALSE(BoolObjIsTrue(nullptr));
  EXPECT_FALSE(HasCloudRestrictionSettings());
  // The same two kinds of value as above, now read from a file: the number counts and the string
  // does not. The earlier query found no settings, so this also shows that the miss was not
  // remembered.
  writePlist(root_ / "Library/Managed Preferences/com.zorvane.skyrel.managed.plist",
             Value(Dictionary{{"DisableNotesSkyrelSetting", 2}, {"DisableCloudSync", "1"}}));
  EXPECT_TRUE(CloudSettingIsTrue("DisableNotesSkyrelSetting"));
  EXPECT_FALSE(CloudSettingIsTrue("DisableCloudSync"));
  EXPECT_TRUE(HasCloudRestrictionSettings());

  // Without the settings file there is no value at all, rather than an empty list.
  EXPECT_EQ(QB_ManagedAccessibilityBundleIDs(), std::nullopt);
  writePlist(root_ / "var/db/Quorbis/Settings/com.zorvane.asam.managed.plist",
             Value(Dictionary{{"ManagedAccessibilityApplications", Array{"com.example.reader"}}}));
  EXPECT_EQ(QB_ManagedAccessibilityBundleIDs(), Value(Array{"com.example.reader"}));
}

TEST_F(ManagementStatus, TheLoginAgentCheckInIsRefusedToTheSuperUser) {
  LogCapture log;
  {
    // User id 0. The block ends this override before the one for the ordinary user begins.
    ScopedOverride<qb::platform::CallerIdentity> root(qb::platform::CallerIdentity{0, 0});
    EXPECT_FALSE(QB_KestrinLoginAgentCheckin());
    EXPECT_TRUE(log.contains("QB_KestrinLoginAgentCheckin cannot be called from root"));
    EXPECT_FALSE(log.contains("sending QBKestrinLoginAgentCheckinNotification"));
  }
  qb::testing::FakeUserDirectory directory;
  // The user id 501 has to lead to the name "jo", because the settings file below lies in a
  // directory of that name.
  directory.addUser(qb::testing::FakeUserDirectory::makeUser("jo", 501));
  ScopedOverride<qb::platform::UserDirectory> scopedDirectory(directory);
  ScopedOverride<qb::platform::CallerIdentity> user(qb::platform::CallerIdentity{501, 20});
  writePlist(root_ / "Library/Managed Preferences/jo/com.zorvane.screensaver.plist",
             Value(Dictionary{{"askForPassword", true}}));
  // Drops the refusal from above, so the checks that follow see only what the second call logged.
  log.clear();
  // Screensaver settings that are already in place make the check-in succeed without sending the
  // notification.
  EXPECT_TRUE(QB_KestrinLoginAgentCheckin());
  EXPECT_TRUE(log.contains("QB_KestrinLoginAgentCheckin has screensaver settings"));
  EXPECT_FALSE(log.contains("sending QBKestrinLoginAgentCheckinNotification"));
}

}  // namespace
