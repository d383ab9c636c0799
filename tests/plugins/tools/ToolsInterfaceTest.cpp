/*
 * Exercises the table of optional operations that a tools module hands to the library, first as
 * plain data and then through real shared objects. The selector tests tie each selector text to
 * its slot by position, so the order of the table matters. The module tests load small
 * purpose-built modules and check what reaches the caller: results, out-parameters, replaced
 * profiles and log text. The last test covers the process-wide interface and runs in child
 * processes, because that interface keeps its first outcome for the life of a process.
 */
#include "plugins/tools/ToolsInterface.h"

#include "platform/base/ScopedOverride.h"
#include "platform/log/SystemLog.h"
#include "support/ChildProcess.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

#include <quorbis/profile/QBProfile.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

namespace {

using qb::tools::ToolsInterface;
using qb::tools::ToolsOps;

std::string testModule(std::string_view name) {
  return std::string(QUORBIS_TOOLS_TEST_MODULES) + "/" + std::string(name) + ".so";
}

// Falls back to an empty profile if the dictionary is refused, so a decoding problem does not by
// itself hand the module tests a null pointer. The address of this function also serves as filler
// for a slot below.
std::shared_ptr<QBProfile> someProfile() {
  qb::plist::Dictionary doc{{"PayloadIdentifier", "com.example.p"},
                            {"PayloadUUID", "6A1E1B6C-2A6F-4C44-9C5E-1D6C5B0E9F10"},
                            {"PayloadType", "Configuration"},
                            {"PayloadVersion", 1},
                            {"PayloadContent", qb::plist::Array()}};
  auto profile = QBProfile::initWithConfigurationProfileDictionary(&doc);
  return profile != nullptr ? profile : QBProfile::makeEmpty();
}

// Every operation with its full selector text. A misspelt selector in the table fails here, not in
// an installation.
const std::vector<std::string_view> kSelectors = {
    "callPlugInsToValidateProfile:forUserGUID:responseFlags:returningError:",
    "callPlugInsToInstallProfile:forUserGUID:existingProfile:outInfo:returningError:",
    "callPlugInsToRemovePayloadsWithUUIDs:fromProfile:forUserGUID:outInfo:returningError:",
    "installActivationProfile:options:returningMDMSetupInfo:returningError:",
    "getManagementStatus:",
    "systemPolicyRulePayloadsAreInstalled",
    "setPrimaryAccountGUID:",
    "expandPayloadVariables:error:",
    "expandPayloadVariables:",
    "migrateSecureSettingsForUser:error:",
    "migrateBrindoPayloadsReturningError:",
    "isAccount:managedByLink:",
    "removeSystemProfiles:returningError:",
    "preLoginCheckIn",
    "missingFieldHelperClass",
    "fdeGetPRKRedirectionInfoMode:location:error:",
    "fdeSavePRKForEscrow:error:",
    "copyPresentationOfProfile:forUserGUID:returningError:",
};

// Comparing vectors checks the order as well as the texts, and other tests rely on validation
// being the first selector. The set drops duplicates, so a selector listed twice would make it
// smaller than the list.
TEST(ToolsSelectors, EveryOperationIsListedOnceByItsFullSelector) {
  std::vector<std::string_view> listed;
  for (const auto& entry : qb::tools::toolsSelectors()) listed.push_back(entry.selector);
  EXPECT_EQ(listed, kSelectors);
  EXPECT_EQ(std::set<std::string_view>(listed.begin(), listed.end()).size(), listed.size());
}

TEST(ToolsSelectors, EachSelectorAnswersForItsOwnOperationOnly) {
  // One table per operation, with only that operation set: the selector of that operation, and
  // no other, is implemented. A row wired to the wrong member fails.
  const auto selectors = qb::tools::toolsSelectors();
  for (std::size_t i = 0; i < selectors.size(); ++i) {
    SCOPED_TRACE(selectors[i].selector);
    ToolsOps ops;
    // Views the members after the header as an array of pointers, so that slot i is at
    // kToolsOpsHeaderSize + i * sizeof(void*). This works only while the members stand in selector
    // order with nothing but pointers between them.
    auto* slots =
        reinterpret_cast<void**>(reinterpret_cast<char*>(&ops) + qb::tools::kToolsOpsHeaderSize);
    slots[i] = reinterpret_cast<void*>(&someProfile);  // any non-null value marks it present
    // Every selector is asked against every single-slot table, so two swapped rows fail twice:
    // once for the selector that no longer answers and once for the one that answers in its place.
    for (std::size_t j = 0; j < selectors.size(); ++j) {
      EXPECT_EQ(qb::tools::implements(&ops, selectors[j].selector), i == j)
          << selectors[j].selector;
    }
  }
  // A default-constructed table has its operations unset, and a null table is accepted and
  // implements nothing.
  ToolsOps empty;
  EXPECT_FALSE(qb::tools::implements(&empty, kSelectors.front()));
  EXPECT_FALSE(qb::tools::implements(nullptr, kSelectors.front()));
  // The operation itself is present here, so the false answer can come only from the extra colon
  // in the text.
  ToolsOps full;
  full.preLoginCheckIn = [](void*) {};
  EXPECT_FALSE(qb::tools::implements(&full, "preLoginCheckIn:"));  // exact text only
}

// Adding a member without a selector row, or a row without a member, breaks this equality. With
// the 18 selectors above and 8-byte pointers, both sides are 144. The slot arithmetic in the
// previous test depends on it.
TEST(ToolsSelectors, TheTableHasOneSlotPerSelector) {
  EXPECT_EQ(sizeof(ToolsOps) - qb::tools::kToolsOpsHeaderSize,
            qb::tools::toolsSelectors().size() * sizeof(void*));
}

TEST(ToolsModule, TheShippedModuleValidatesEveryProfileAndHandlesNoPayload) {
  qb::platform::LogCapture capture;
  const ToolsInterface tools = ToolsInterface::load(QUORBIS_TOOLS_MODULE);
  ASSERT_TRUE(tools.loaded());
  EXPECT_FALSE(capture.contains("Unable to load"));

  for (std::string_view selector :
       {"callPlugInsToValidateProfile:forUserGUID:responseFlags:returningError:",
        "callPlugInsToInstallProfile:forUserGUID:existingProfile:outInfo:returningError:",
        "callPlugInsToRemovePayloadsWithUUIDs:fromProfile:forUserGUID:outInfo:returningError:",
        "getManagementStatus:", "systemPolicyRulePayloadsAreInstalled"}) {
    EXPECT_TRUE(tools.implements(selector)) << selector;
  }
  EXPECT_TRUE(tools.implements("expandPayloadVariables:error:"));
  EXPECT_TRUE(tools.implements("fdeSavePRKForEscrow:error:"));
  EXPECT_TRUE(tools.implements("isAccount:managedByLink:"));
  EXPECT_TRUE(
      tools.implements("installActivationProfile:options:returningMDMSetupInfo:returningError:"));

  auto profile = someProfile();
  // Starts with every bit set, so reading 0 afterwards proves that the call wrote the flags.
  std::uint32_t flags = 0xffffffff;
  std::optional<JXError> error;
  EXPECT_TRUE(tools.callPlugInsToValidateProfile(profile, "_computerlevel", &flags, &error));
  EXPECT_EQ(flags, 0u);
  EXPECT_FALSE(error.has_value());

  std::optional<qb::plist::Dictionary> info;
  // The profile is passed by reference and may be replaced. Comparing the two shared pointers
  // compares addresses, so equality means that this module kept the same object.
  auto original = profile;
  EXPECT_TRUE(tools.callPlugInsToInstallProfile(profile, "_computerlevel", nullptr, &info, &error));
  EXPECT_EQ(profile, original);
  ASSERT_TRUE(info.has_value());
  // An empty array differs from a missing key: the module must report its list of handled domains
  // even when it handled none.
  const auto* handled = info->getArray("QBPluginsInfo_DomainsHandledByPlugin");
  ASSERT_NE(handled, nullptr);
  EXPECT_TRUE(handled->empty());
  EXPECT_NE(info->getDictionary("QBPlugInsInfo_Actions"), nullptr);
  EXPECT_FALSE(tools.systemPolicyRulePayloadsAreInstalled());
}

// The module fills in just the validation slot, so this covers both a real refusal passed through
// to the caller and the defaults for everything else.
TEST(ToolsModule, AnIncompleteModuleImplementsOnlyWhatItHas) {
  const ToolsInterface tools = ToolsInterface::load(testModule("validate_only"));
  ASSERT_TRUE(tools.loaded());
  auto profile = someProfile();
  std::uint32_t flags = 0;
  std::optional<JXError> error;
  // The false result, the flags value 3 and the error code 7 all come from the module. They show
  // that a refusal still delivers its out-parameters.
  EXPECT_FALSE(tools.callPlugInsToValidateProfile(profile, "GUID-1", &flags, &error));
  EXPECT_EQ(flags, 3u);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), 7);

  // The rest is absent: defaults, and out-parameters as the caller left them.
  std::optional<qb::plist::Dictionary> info;
  // A fresh slot is needed because the earlier one already holds the module's error. It must stay
  // empty, since an absent operation does not count as an error.
  std::optional<JXError> untouched;
  EXPECT_FALSE(tools.callPlugInsToInstallProfile(profile, "GUID-1", nullptr, &info, &untouched));
  EXPECT_FALSE(info.has_value());
  EXPECT_FALSE(untouched.has_value());
  EXPECT_EQ(tools.expandPayloadVariables("$x", &untouched), std::nullopt);
  // The starting value is not zero, so a default written by mistake would show up.
  std::int64_t mode = 2;
  std::optional<qb::plist::Value> location;
  tools.fdeGetPRKRedirectionInfoMode(&mode, &location, &untouched);
  EXPECT_EQ(mode, 2);
  EXPECT_FALSE(tools.isAccount("acct", "link"));
  EXPECT_EQ(tools.missingFieldHelperClass(), nullptr);
  for (std::string_view selector : kSelectors) {
    EXPECT_EQ(tools.implements(selector), selector == kSelectors.front()) << selector;
  }
}

// The module stores a function in the later slot but declares a size ending right after
// validation. A null check alone would find that function, so the declared size must decide
// whether a slot is present.
TEST(ToolsModule, OperationsPastAShortTablesEndAreAbsent) {
  const ToolsInterface tools = ToolsInterface::load(testModule("short_table"));
  ASSERT_TRUE(tools.loaded());
  EXPECT_TRUE(tools.implements(kSelectors.front()));
  EXPECT_FALSE(tools.implements("systemPolicyRulePayloadsAreInstalled"));
  EXPECT_FALSE(tools.systemPolicyRulePayloadsAreInstalled());  // would trap if it were called
}

TEST(ToolsModule, AProfileHandedBackByReferenceIsTakenButNeverNone) {
  const ToolsInterface tools = ToolsInterface::load(testModule("swaps_profile"));
  ASSERT_TRUE(tools.loaded());
  auto profile = someProfile();
  const auto original = profile;
  // Passing null for the info and error slots is allowed.
  EXPECT_TRUE(tools.callPlugInsToInstallProfile(profile, "g", nullptr, nullptr, nullptr));
  ASSERT_NE(profile, nullptr);
  EXPECT_NE(profile, original);  // the module's object is what the caller works with now

  auto kept = profile;
  // The module sets the profile to null and still returns true. The interface reports the success
  // but keeps the caller's earlier object, so callers never have to expect a null profile after a
  // call.
  EXPECT_TRUE(tools.callPlugInsToRemovePayloadsWithUUIDs({"A"}, profile, "g", nullptr, nullptr));
  EXPECT_EQ(profile, kept);
  EXPECT_EQ(tools.expandPayloadVariables("v"), "<v>");
}

TEST(ToolsModule, ABrokenOrMissingModuleIsLoggedAndImplementsNothing) {
  struct Case {
    std::string name;
    std::string path;
    std::string_view why;
  };
  // The rows fail at different stages: opening the file, finding the entry point, getting a null
  // table from it, comparing the table's version, and resolving the symbols the module needs.
  const Case cases[] = {
      {"Missing", testModule("does_not_exist"), "No such file"},
      {"NoEntryPoint", testModule("no_entry"), "no entry point QBZEVToolsInterfacePrincipal"},
      {"RefusesHost", testModule("refuses_host"), "serves no table"},
      {"OtherAbi", testModule("other_abi"), "built for another library"},
      {"Unresolved", testModule("unresolved"), "QBNoSuchFunctionAnywhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qb::platform::LogCapture capture;
    const ToolsInterface tools = ToolsInterface::load(c.path);
    EXPECT_FALSE(tools.loaded());
    EXPECT_TRUE(capture.contains("Error: ")) << capture.records().size();
    EXPECT_TRUE(capture.contains(c.why));
    // The message names the standard bundle path even though another path was passed to load.
    EXPECT_TRUE(capture.contains("loading: " + qb::tools::toolsBundlePath()));
    EXPECT_TRUE(capture.contains("Unable to load ZEVToolsInterface.bundle"));
    for (std::string_view selector : kSelectors) EXPECT_FALSE(tools.implements(selector));
    auto profile = someProfile();
    // Validation clears the flags even with no module behind it, so 9 becomes 0. This differs from
    // the recovery-key mode above, which an absent operation leaves alone.
    std::uint32_t flags = 9;
    EXPECT_FALSE(tools.callPlugInsToValidateProfile(profile, "g", &flags, nullptr));
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(tools.getManagementStatus(nullptr), std::nullopt);
  }
}

// Checks the permissions of the file and of its directory separately, changing one at a time.
TEST(ToolsModule, AModuleOthersCouldHaveReplacedIsNotLoaded) {
  qb::testing::TempDir dir;
  const auto copy = dir / "ZEVToolsInterface.so";
  std::filesystem::copy_file(QUORBIS_TOOLS_MODULE, copy);
  ::chmod(dir.path().c_str(), 0755);

  ::chmod(copy.c_str(), 0775);
  qb::platform::LogCapture capture;
  EXPECT_FALSE(ToolsInterface::load(copy).loaded());
  EXPECT_TRUE(capture.contains("writable by others"));

  ::chmod(copy.c_str(), 0755);
  ::chmod(dir.path().c_str(), 0777);
  // The file's own mode is fine again, but anyone who can write to the directory could put another
  // file under the same name, so this is refused too.
  EXPECT_FALSE(ToolsInterface::load(copy).loaded());
  ::chmod(dir.path().c_str(), 0755);
  // The same copy loads once both modes are restored, which shows that the two refusals came from
  // the permissions alone.
  EXPECT_TRUE(ToolsInterface::load(copy).loaded());
}

// The process-wide interface is loaded once, so each case runs in a child of its own.
TEST(LoadZEVToolsInterface, LoadsTheBundleUnderTheRootOnceAndKeepsAFailure) {
  const qb::testing::TempRoot root;
  // The child reports through the returned text, and an empty string means that it passed.
  const auto failures = qb::testing::runInChild([&]() -> std::string {
    const auto module = std::filesystem::path(qb::tools::toolsModulePath());
    std::filesystem::create_directories(module.parent_path());
    std::filesystem::copy_file(QUORBIS_TOOLS_MODULE, module);
    const auto& first = qb::tools::LoadZEVToolsInterface();
    if (!first.loaded()) return "the bundle under the root was not loaded";
    // With the file gone a second load from disk could not succeed, and the equal addresses show
    // that the first object is handed out again.
    std::filesystem::remove(module);
    if (&qb::tools::LoadZEVToolsInterface() != &first) return "loaded twice";
    return {};
  });
  EXPECT_EQ(failures, "");

  // Relies on the first child having removed the module, so the root now has no bundle. The parent
  // never loads the interface itself, so this child starts without a remembered outcome.
  const auto missing = qb::testing::runInChild([&]() -> std::string {
    qb::platform::LogCapture capture;
    const auto& tools = qb::tools::LoadZEVToolsInterface();
    // Called again only to see whether the remembered failure is logged a second time.
    qb::tools::LoadZEVToolsInterface();
    if (tools.loaded()) return "loaded without a bundle";
    int unable = 0;
    for (const auto& record : capture.records()) {
      // The comparison adds 1 for each matching record and 0 otherwise.
      unable += record.message.find("Unable to load ZEVToolsInterface.bundle") != std::string::npos;
    }
    return unable == 1 ? std::string()
                       : "the failure was logged " + std::to_string(unable) + " times";
  });
  EXPECT_EQ(missing, "");
}

}  // namespace
