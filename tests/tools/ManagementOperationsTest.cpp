// The tools module's management operations as the library reaches them through the loader, with
// the real agent and its store on a temporary root. The module is loaded once per process, so
// each case loads it in a child of its own.
#include <quorbis/plugins/ManagementStatus.h>
#include <quorbis/plugins/QBZEVTools.h>

#include "ToolsHostFixture.h"
#include "agent/SecureSettingsCommands.h"
#include "platform/directory/UserDirectory.h"
#include "support/ChildProcess.h"

namespace qb::tools::testing {
namespace {

std::string describeError(const std::optional<JXError>& error) {
  return error ? error->domain() + " " + std::to_string(error->code()) + " " +
                     error->localizedDescription()
               : std::string("no error");
}

// The null check comes first because `profile.get()` is handed to the store next. ASSERT in a
// helper leaves only the helper, so a failed insert is reported while the calling test runs on.
// `kQBComputerLevel` fills both places where the account test below passes "root" and its GUID.
void installForDevice(const std::shared_ptr<QBProfile>& profile) {
  ASSERT_NE(profile, nullptr);
  ASSERT_EQ(MIG_InsertProfile(profile.get(), kQBComputerLevel, kQBComputerLevel), std::nullopt);
}

// Two layers are tested: whether the lookup worked, then whether it found a user. Either miss
// gives an empty string, so callers assert that the GUID is not empty before they build paths or
// profiles from it.
std::string rootGUID() {
  auto root = platform::userDirectory().userWithUID(0, platform::DirectoryScope::Search);
  return root && *root ? (*root)->generatedUID : std::string();
}

using ManagementOperations = ToolsHost;

TEST_F(ManagementOperations, TheStatusComesFromTheStoreAndTheApprovalSetting) {
  const std::string before = qb::testing::runInChild([]() -> std::string {
    auto status = LoadZEVToolsInterface().getManagementStatus(nullptr);
    // An empty store still reports all three keys, as false or as an empty array. Comparing whole
    // dictionaries also catches an extra key.
    const Dictionary expected{
        {"EnrolledInWYN", false}, {"MajorOSUpdatesManaged", false}, {"UserApprovedMDMs", Array{}}};
    if (status != expected) return "status of an empty store";
    if (LoadZEVToolsInterface().systemPolicyRulePayloadsAreInstalled()) return "policy rules";
    return "";
  });
  EXPECT_EQ(before, "");

  // Three things change between the two children: this profile with its ManagedSource mark, the
  // approval setting and the flag file. The second child then expects every answer that was false
  // or empty to have changed.
  auto enrolled =
      makeProfile("com.example.enrolled", Array{payload("com.zorvane.SoftwareUpdate", "SU-1"),
                                                payload("com.zorvane.systempolicy.rule", "SP-1")});
  enrolled->setUserData(Value("CloudConfiguration"), "ManagedSource");
  installForDevice(enrolled);
  // The approval list deliberately mixes a string with the number 7. The status checked below
  // lists only "mdm-1", so an entry that is not a string is dropped and does not spoil the rest.
  // Zero is the success result of the write.
  ASSERT_EQ(MIG_WriteSecureSettings("com.zorvane.Kestrin.managementApproval", std::nullopt,
                                    Dictionary{{"UserApprovedMDMs", Array{"mdm-1", 7}}}),
            0);
  qb::testing::writeFile(root_ / "var/db/Quorbis/Settings/.profilesAreInstalled", "");

  const std::string after = qb::testing::runInChild([]() -> std::string {
    auto status = QB_GetManagementStatus(nullptr);
    const Dictionary expected{{"EnrolledInWYN", true},
                              {"MajorOSUpdatesManaged", true},
                              {"UserApprovedMDMs", Array{"mdm-1"}}};
    if (status != expected) return "status of the enrolled device";
    // The single readers must agree with the dictionary compared above, so a true status with a
    // false reader fails here.
    if (!QB_DeviceIsEnrolledViaWYN() || !QB_AreMajorOSUpdatesManaged()) return "status readers";
    if (!QB_BelmorProfilesAreInstalled()) return "policy rules not seen";
    return "";
  });
  EXPECT_EQ(after, "");
}

TEST_F(ManagementOperations, RemovesTheDeviceProfilesTheMatchNames) {
  // Only the first profile carries a ferrox payload. The second has to survive the removal, which
  // shows that the match selects and does not clear the device.
  installForDevice(makeProfile("com.example.ferrox", Array{payload("com.zorvane.ferrox", "F-1")}));
  installForDevice(makeProfile("com.example.kept", Array{payload("com.example.x", "X-1")}));
  const std::string failures = qb::testing::runInChild([]() -> std::string {
    std::optional<JXError> error;
    // Conditions the module does not understand remove nothing.
    if (LoadZEVToolsInterface().removeSystemProfiles(
            Dictionary{{"MatchSpec", Dictionary{{"AnythingAtAll", true}}}}, &error)) {
      return "an unknown condition was accepted";
    }
    // A refusal has to say why: returning false without filling in the error fails as well.
    if (!error || error->code() != -50) return "refusal: " + describeError(error);
    // The count is read back from the store, so a refusal that had already removed one of the two
    // profiles would show as 1.
    if (MIG_ProfilesForUserAsQBProfile(kQBComputerLevel, false).size() != 2) {
      return "a refused match removed something";
    }
    // The refusal's error is cleared so that a later message can only describe the removal itself.
    error.reset();
    if (!QB_RemoveProfilesWithFerroxPayloads(&error)) return "removal: " + describeError(error);
    auto left = MIG_ProfilesForUserAsQBProfile(kQBComputerLevel, false);
    // Both the count and the identifier are needed: one profile would also be left if the wrong
    // one had been removed.
    if (left.size() != 1 || left.front()->profileIdentifier() != "com.example.kept") {
      return "the wrong profiles were removed";
    }
    return "";
  });
  EXPECT_EQ(failures, "");
}

TEST_F(ManagementOperations, AnAccountIsManagedWhileItsProfileRecordsIt) {
  const std::string guid = rootGUID();
  ASSERT_FALSE(guid.empty());
  // `payload` forms the identifier from the UUID, so "M-1" becomes "com.example.M-1". The
  // PayloadID in the account record below must be that same string to point at this payload.
  auto accounts = makeProfile("com.example.accounts", Array{payload("com.example.mail", "M-1")});
  accounts->setAssignedUserGUID(guid);
  // The record is keyed by payload type, and each type holds a list of entries that pair a
  // PayloadID with its AccountInfo. It has to be set before the insert, which is what takes the
  // profile to the store.
  accounts->setUserData(
      Value(Dictionary{
          {"com.example.mail",
           Array{Dictionary{{"PayloadID", "com.example.M-1"},
                            {"AccountInfo", Dictionary{{"AccountIdentifier", "acct-1"}}}}}}}),
      "ProfileAccounts");
  ASSERT_EQ(MIG_InsertProfile(accounts.get(), "root", guid), std::nullopt);
  const std::string failures = qb::testing::runInChild([]() -> std::string {
    const ToolsInterface& tools = LoadZEVToolsInterface();
    if (!tools.isAccount("acct-1", "com.example.accounts")) return "acct-1 not managed";
    // The two refusals change one argument each: first an account the profile does not record,
    // then a profile that is not installed.
    if (tools.isAccount("acct-2", "com.example.accounts")) return "acct-2 managed";
    if (tools.isAccount("acct-1", "com.example.gone")) return "managed by a missing profile";
    // This path takes the profile from the record's own `configProfileIdentifier` entry, not from
    // a separate argument.
    QBAccountRecord record{"acct-1", "root", "com.example.mail",
                           Dictionary{{"configProfileIdentifier", "com.example.accounts"}}};
    if (!QB_IsAccountManaged(&record)) return "QB_IsAccountManaged";
    return "";
  });
  EXPECT_EQ(failures, "");
}

TEST_F(ManagementOperations, TheLegacyFolderMovesThroughTheAgent) {
  const std::string guid = rootGUID();
  ASSERT_FALSE(guid.empty());
  const fs::path settings = root_ / "var/db/Quorbis/Settings";
  // The old folder is named after the user's short name, while the new one, checked at the end, is
  // named after the GUID. It is created after SetUp has seen the agent answer, so the agent starts
  // without it.
  fs::create_directories(settings / "root");
  writePlist(settings / "root" / "d.plist", Value(Dictionary{{"k", 1}}));
  const std::string failures = qb::testing::runInChild([]() -> std::string {
    // User id 0 is root, whose folder was just filled. This one read must both return the old
    // contents and leave the file in its new place, which the parent checks once the child has
    // ended.
    auto read = QB_ReadSecureSettingsForUser(0, "d");
    if (read != Dictionary{{"k", 1}}) return "settings not read";
    return "";
  });
  EXPECT_EQ(failures, "");
  EXPECT_TRUE(fs::exists(settings / "User_Settings" / guid / "d.plist"));
  EXPECT_FALSE(fs::exists(settings / "root"));
}

TEST_F(ManagementOperations, ThePrimaryAccountAndTheCheckInsAreRecorded) {
  const std::string guid = rootGUID();
  installForDevice(makeProfile("com.example.any", Array{payload("com.example.x", "X-1")}));
  const fs::path flag = root_ / "var/db/Quorbis/Settings/.profilesAreInstalled";
  // The flag is removed after the install, so finding it at the end means something in the child
  // put it back. A flag that does not exist is no error for `fs::remove`.
  fs::remove(flag);
  const std::string failures = qb::testing::runInChild([&]() -> std::string {
    const ToolsInterface& tools = LoadZEVToolsInterface();
    tools.setPrimaryAccountGUID("00000000-0000-0000-0000-00000000DEAD");
    // The setter's outcome is seen only by reading the setting back. Nothing may be stored for a
    // GUID that matches no user, so the read has to come before the valid GUID is set.
    if (QB_ReadSecureSettingsForDevice("com.zorvane.Kestrin.primaryAccount")) {
      return "an unknown GUID was recorded";
    }
    tools.setPrimaryAccountGUID(guid);
    auto recorded = QB_ReadSecureSettingsForDevice("com.zorvane.Kestrin.primaryAccount");
    if (recorded != Dictionary{{"PrimaryAccountGUID", guid}}) return "primary account";
    tools.preLoginCheckIn();
    std::optional<JXError> error;
    if (!tools.migrateBrindoPayloadsReturningError(&error)) return "older payloads";
    // The child runs as root and root's GUID has just been recorded, so the short name is "root"
    // whichever of the two is used.
    if (tools.expandPayloadVariables("${UserShortName}") != std::optional<std::string>("root")) {
      return "variables";
    }
    return "";
  });
  EXPECT_EQ(failures, "");
  EXPECT_TRUE(fs::exists(flag)) << "the check-in did not bring the flag up to date";
}

}  // namespace
}  // namespace qb::tools::testing
