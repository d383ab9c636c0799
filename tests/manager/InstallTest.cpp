// Installing profiles against the real agent and a private bus, with plug-in answers scripted per
// test: for the device and for a user, replacing a revision, backing out a failed installation,
// and every way an installation is refused before or at the store.
#include <quorbis/foundation/Authorization.h>
#include <quorbis/manager/QBProfileManager.h>

#include <gtest/gtest.h>

#include "manager/InstallFixtures.h"
#include "manager/ManagerFixtures.h"
#include "platform/authorization/AuthorizationBackend.h"
#include "platform/base/ScopedOverride.h"
#include "platform/channel/Channel.h"
#include "support/ChildProcess.h"
#include "support/ScriptedAuthorization.h"

namespace qb::manager::testing {
namespace {

using qb::platform::PolicyAnswer;
using qb::platform::TraceEvent;
using qb::testing::kUnprivilegedUid;
using qb::testing::runInChild;

// Codes looked for in the captured trace. An installation opens with the start event and closes
// with the end event, whose second value is the error code, or 0 on success. A back-out adds the
// removal's start between the two.
constexpr std::uint32_t kInstallStart = 0x21081010;
constexpr std::uint32_t kInstallEnd = 0x21081014;
constexpr std::uint32_t kRemoveStart = 0x21081018;

// Has the uid that `runInChild` switches to in the tests below, so such a child installs for its
// own user.
const QBUserRecord kNobody("nobody", kUnprivilegedUid);

// Payload UUIDs are built from the profile's: "U1" gives "U1-A" and "U1-B", the pair the back-out
// test expects to see removed.
std::shared_ptr<QBProfile> twoPayloads(std::string_view uuid = "U1") {
  const std::string u(uuid);
  return profileWith("com.example.install", u,
                     {payload("com.example.a", u + "-A"), payload("com.example.b", u + "-B")});
}

// The GUID a profile is filed under in the store; a null user means the device. The record must
// have a GUID, since the optional is dereferenced unchecked.
std::string guidOf(const QBUserRecord* user) {
  return user != nullptr ? *user->generatedUID() : std::string(kQBComputerLevel);
}

// Compares the code alone and ignores the event's argument, for events whose argument the test
// does not care about.
bool hasEvent(const std::vector<TraceEvent>& events, std::uint32_t code) {
  for (const TraceEvent& event : events) {
    if (event.code == code) return true;
  }
  return false;
}

// Gives "" when the condition holds and one line of text otherwise. Code run in a child joins
// these lines into its result, and the parent expects the joined text to be empty.
std::string check(bool ok, const std::string& what) { return ok ? "" : what + "\n"; }

std::string describe(const std::optional<JXError>& error) {
  return error ? error->domain() + " " + std::to_string(error->code()) : "none";
}

using InstallTest = AgentAndBus;

// Runs device and user installations, each with the payloads fully handled by the plug-ins and
// with one left over, and checks the store, the caller's object, the notifications, the activity
// and the trace.
TEST_F(InstallTest, InstallsForTheDeviceAndForAUser) {
  struct Case {
    const char* what;
    const QBUserRecord* user;
    bool handleEverything;
  };
  const Case cases[] = {
      {"device, every payload handled", nullptr, true},
      {"user, every payload handled", &kNobody, true},
      {"device, one payload left to the agent", nullptr, false},
      {"user, one payload left to the agent", &kNobody, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPlugins plugins;
    if (!c.handleEverything) {
      // Reports one handled domain for a profile of two payloads, which leaves one payload for the
      // agent to recompose.
      plugins.install = [](ProfilePtr&, const ProfilePtr&, InfoSlot info, ErrorSlot) {
        *info = handledInfo(1);
        return true;
      };
    }
    auto profile = twoPayloads();
    (void)posted();
    // The uninstallation that ends the previous case leaves records too. Emptying the
    // notifications, activities and trace here means the checks below see this installation alone.
    activities_.clear();
    trace_.clear();

    EXPECT_EQ(manager_->installProfile(profile, c.user), std::nullopt);

    const std::string guid = guidOf(c.user);
    // Read back from the agent, so these checks cover what was stored; `profile` is the caller's
    // own object and is checked separately.
    const auto entries = stored("com.example.install", guid);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->profileUUID(), "U1");
    EXPECT_EQ(entries[0]->assignedUserName(), c.user != nullptr ? "nobody" : "_computerlevel");
    // The pending markers went with the user data the plug-ins left.
    EXPECT_TRUE(entries[0]->installFinished());
    EXPECT_EQ(entries[0]->userDataForKey("_installedPayloadUUIDs"), std::nullopt);
    EXPECT_EQ(profile->userDataForKey("_installPending"), std::nullopt);
    EXPECT_EQ(profile->assignedUserGUID(), guid);

    ASSERT_EQ(plugins.callsOf("install").size(), 1u);
    EXPECT_EQ(plugins.callsOf("install")[0].userGUID, guid);
    EXPECT_EQ(plugins.callsOf("validate").size(), 1u);
    EXPECT_TRUE(plugins.callsOf("remove").empty());

    // `posted()` returns what arrived since its last call, so the list is fetched once and kept
    // for the checks that follow.
    const auto notes = posted();
    EXPECT_EQ(changeActions(notes), std::vector<std::string>{"Install"});
    for (const auto& note : notes) {
      if (note.name != kDidChange) continue;
      ASSERT_NE(note.userInfo.getString("ProfileUserUID"), nullptr);
      // "0" is expected in the user cases as well, where the profile belongs to nobody: this key
      // does not name the profile's owner.
      EXPECT_EQ(*note.userInfo.getString("ProfileUserUID"), "0");
      EXPECT_FALSE(note.userInfo.contains("ProfileUsername"));
      EXPECT_EQ(*note.userInfo.getArray("ProfileTypes"),
                (Array{Value("com.example.a"), Value("com.example.b")}));
    }
    // Handled everything: the library says the preferences changed and the agent recomposes
    // nothing; a payload left over is recomposed by the agent, which then says so itself.
    EXPECT_EQ(countPreferencesChanged(notes, true), c.handleEverything ? 1 : 0);
    // The library's own notification is counted exactly, but for the agent's it matters only
    // whether there was one, not how many.
    EXPECT_EQ(countPreferencesChanged(notes, false) > 0, !c.handleEverything);

    ASSERT_EQ(activities_.size(), 1u);
    EXPECT_EQ(activities_[0].activity, kMarrowActivityInstalled);
    EXPECT_EQ(activities_[0].uuid, "U1");

    // Taken before the uninstallation below, whose events would otherwise follow the
    // installation's end event.
    const auto events = trace_.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), (TraceEvent{kInstallStart, 0}));
    EXPECT_EQ(events.back(), (TraceEvent{kInstallEnd, 0}));

    // The store must be empty again for the next case: it uses the same identifier, and an entry
    // left for the same user would turn its installation into a replacement.
    EXPECT_EQ(manager_->uninstallProfile(profile, c.user, std::nullopt), std::nullopt);
    EXPECT_TRUE(stored().empty());
  }
}

// Installs REV1, then REV2 under the same identifier, and checks which user data carries over,
// which payloads are removed and in what order the plug-ins are called.
TEST_F(InstallTest, ANewRevisionReplacesTheOldOne) {
  ScriptedPlugins plugins;
  // What the plug-ins and the user kept about the first revision.
  plugins.install = [](ProfilePtr& profile, const ProfilePtr&, InfoSlot info, ErrorSlot) {
    // Only the first revision gets user data from the plug-ins. Whatever REV1 data turns up on
    // REV2 was therefore carried over by the manager, not set again here.
    if (profile->profileUUID() == "REV1") {
      profile->setUserData(Value(Array{Value("account-1")}), "ProfileAccounts");
      profile->setUserData(Value("Old"), "ManagedSource");
      profile->setUserData(Value("node"), "KY_RecordNode");
      profile->setUserData(Value("old"), "Kept");
    }
    *info = handledInfo(payloadCountOf(*profile));
    return true;
  };
  // Removal asks for a follow-up action, so that the test can see whether actions from the
  // obsolete payloads survive until the installation finishes.
  plugins.remove = [](const std::vector<std::string>&, ProfilePtr&, InfoSlot info, ErrorSlot) {
    *info = Dictionary{
        {"QBPlugInsInfo_Actions", Value(Dictionary{{"ProfileScreenLockChanged", Value(true)}})}};
    return true;
  };

  // Covers four ways a payload can compare with the next revision: the same UUID in other letter
  // case, dropped, MDM with a changed UUID, and an empty UUID that has nothing to match by.
  auto rev1 = profileWith("com.example.install", "REV1",
                          {payload("com.example.a", "UUID-A"), payload("com.example.b", "UUID-B"),
                           payload("com.zorvane.mdm", "MDM-1"), payload("com.example.c", "")});
  ASSERT_EQ(manager_->installProfile(rev1, nullptr), std::nullopt);
  (void)posted();
  activities_.clear();
  // Clearing the recorded calls makes the indexes below count from the second installation.
  plugins.clear();

  // The same payload A with its UUID in other letter case, a new C, a new MDM payload.
  auto rev2 = profileWith("com.example.install", "REV2",
                          {payload("com.example.a", "uuid-a"), payload("com.example.c", "UUID-C"),
                           payload("com.zorvane.mdm", "MDM-2")});
  // Set before the installation, so it competes with the "old" value kept on REV1; the new
  // revision's value is expected to win.
  rev2->setUserData(Value("new"), "Kept");
  EXPECT_EQ(manager_->installProfile(rev2, nullptr), std::nullopt);

  const auto entries = stored("com.example.install", "_computerlevel");
  // One entry, not two: the earlier revision's entry is gone once the new one is in.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]->profileUUID(), "REV2");
  EXPECT_EQ(entries[0]->userDataForKey("ProfileAccounts"), Value(Array{Value("account-1")}));
  EXPECT_EQ(entries[0]->userDataForKey("Kept"), Value("new"));
  // Unlike "ProfileAccounts", this key and the next belong to the old revision and must not be
  // inherited.
  EXPECT_EQ(entries[0]->userDataForKey("ManagedSource"), std::nullopt);
  EXPECT_EQ(entries[0]->userDataForKey("KY_RecordNode"), std::nullopt);

  // B and the payload without a UUID are gone from the new revision; A and the MDM payload are
  // not. The old payloads go first, then the new revision is installed over the old one.
  ASSERT_EQ(plugins.calls().size(), 3u);
  EXPECT_EQ(plugins.calls()[0].op, "validate");
  EXPECT_EQ(plugins.calls()[1].op, "remove");
  EXPECT_EQ(plugins.calls()[1].profileUUID, "REV1");
  // REV1 holds UUID-A, UUID-B, MDM-1 and "". UUID-A matches "uuid-a" without regard to case, and
  // MDM-1 stays off the list although REV2 carries MDM-2. That leaves UUID-B and "", in document
  // order.
  EXPECT_EQ(plugins.calls()[1].payloadUUIDs, (std::vector<std::string>{"UUID-B", ""}));
  EXPECT_EQ(plugins.calls()[2].op, "install");
  // The plug-ins are handed the old revision next to the new one, even though its obsolete
  // payloads were already removed.
  EXPECT_EQ(plugins.calls()[2].existingUUID, "REV1");

  const auto notes = posted();
  EXPECT_EQ(changeActions(notes), std::vector<std::string>{"Install"});
  // The actions of the obsolete payloads' removal are carried out with the installation's.
  int screenLock = 0;
  for (const auto& note : notes) screenLock += note.name == kScreenLockChanged ? 1 : 0;
  // Exactly once: the action must be neither lost with the removal's info nor carried out twice.
  EXPECT_EQ(screenLock, 1);
  ASSERT_EQ(activities_.size(), 1u);
  // A replacement is reported as its own activity, and as a single one, not as a removal followed
  // by an installation.
  EXPECT_EQ(activities_[0].activity, kMarrowActivityReplaced);
}

// Each case gets past the insertion and then fails, so the entry has to be taken out again and the
// payloads reverted. The cases differ in who reports the failure and in which error the caller
// gets.
TEST_F(InstallTest, AFailureAfterTheStoreBacksTheInstallationOut) {
  struct Case {
    const char* what;
    ScriptedPlugins::Install install;
    std::string domain;
    std::int64_t code;
  };
  const Case cases[] = {
      {"the plug-ins fail with an error",
       [](ProfilePtr&, const ProfilePtr&, InfoSlot, ErrorSlot error) {
         *error = JXError("ConfigProfilePluginDomain", -310);
         return false;
       },
       "ConfigProfilePluginDomain", -310},
      {"the plug-ins fail without saying why",
       [](ProfilePtr&, const ProfilePtr&, InfoSlot, ErrorSlot) { return false; },
       "QBProfileManager", -203},
      {"the plug-ins hand back another object, then fail",
       [](ProfilePtr& profile, const ProfilePtr&, InfoSlot, ErrorSlot) {
         // The plug-ins receive the pointer by reference and may swap the object. The copy has the
         // same content, so the back-out still finds U1-A and U1-B, while the failure marker is
         // checked on the object the caller passed in.
         auto other = QBProfile::makeEmpty();
         other->setFrom(profile.get());
         profile = other;
         return false;
       },
       "QBProfileManager", -203},
      // More user data than the agent takes in one request: it refuses the write-back (-50).
      {"the user data cannot be written back",
       [](ProfilePtr& profile, const ProfilePtr&, InfoSlot info, ErrorSlot) {
         // 17 << 20 is 17,825,792 bytes. Here the plug-ins succeed and only the later write of the
         // user data fails, which must lead to the same back-out.
         profile->setUserData(Value(qb::plist::Data(std::vector<std::uint8_t>(17u << 20, 'x'))),
                              "Huge");
         *info = handledInfo(payloadCountOf(*profile));
         return true;
       },
       "QBProfileManager", -50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPlugins plugins;
    plugins.install = c.install;
    auto profile = twoPayloads();
    (void)posted();
    activities_.clear();
    trace_.clear();

    const std::optional<JXError> error = manager_->installProfile(profile, nullptr);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), c.domain);
    EXPECT_EQ(error->code(), c.code);

    EXPECT_TRUE(stored().empty());
    // Checked on the caller's object, since the stored entry no longer exists at this point.
    EXPECT_EQ(profile->userDataForKey("_installFailed"), Value(1));
    // The back-out removed what the plug-ins may have applied.
    ASSERT_EQ(plugins.callsOf("remove").size(), 1u);
    // Both payloads are asked for even though the plug-ins failed, because they may have applied
    // part of the profile before failing.
    EXPECT_EQ(plugins.callsOf("remove")[0].payloadUUIDs,
              (std::vector<std::string>{"U1-A", "U1-B"}));
    // Announced as a removal, never as an installation; the activity notifier hears nothing.
    EXPECT_EQ(changeActions(posted()), std::vector<std::string>{"Remove"});
    EXPECT_TRUE(activities_.empty());

    const auto events = trace_.events();
    // The back-out is traced as a removal inside the installation: its start event is present, yet
    // the installation's end event still comes last and carries the code the caller got.
    EXPECT_TRUE(hasEvent(events, kRemoveStart));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (TraceEvent{kInstallEnd, error->code()}));
  }
}

TEST_F(InstallTest, AnOrdinaryUsersBackOutAsksForNoRight) {
  // The plug-ins say removing needs the administrator right, and the administrator would refuse:
  // the back-out still takes the profile out of the store the user was allowed to put it in.
  const std::string failures = runInChild(
      [] {
        // Drops the ports cached before the child started, so that the child looks the agent up
        // itself.
        agent::resetAgentPortCachesForTesting();
        qb::testing::ScriptedAuthorizationBackend backend;
        // Any question put to the authorization backend would be refused, so a back-out that asked
        // for the right would fail.
        backend.setFallback(PolicyAnswer::Denied);
        qb::platform::ScopedOverride<qb::platform::AuthorizationBackend> scoped(backend);
        ScriptedPlugins plugins;
        // Flag 2 marks the right as needed for removing; `TheCallersRightsDecide` uses 1, for
        // installing. The installation itself therefore goes ahead without a question.
        plugins.validate = [](const ProfilePtr&, std::uint32_t* flags, ErrorSlot) {
          *flags = 2;
          return true;
        };
        // Failing without an error gives the manager's own -203 and starts the back-out this test
        // is about.
        plugins.install = [](ProfilePtr&, const ProfilePtr&, InfoSlot, ErrorSlot) { return false; };
        const auto error =
            QBProfileManager::sharedProfileManager()->installProfile(twoPayloads(), &kNobody);
        std::string out = check(error && error->code() == -203, "got " + describe(error));
        // Counting the questions matters as well as the outcome: the right must not be asked for
        // at all, during the installation or the back-out.
        out += check(backend.checks() == 0, "the right was asked for");
        return out + check(plugins.callsOf("remove").size() == 1, "nothing was backed out");
      },
      kUnprivilegedUid);
  EXPECT_EQ(failures, "");
  // Read by the parent after the child has ended, so it shows what the agent really holds.
  EXPECT_TRUE(stored().empty());
}

// Each case must stop before the insertion. Nothing is stored or announced, not even a removal,
// because there is nothing to back out; the one thing left is the trace, which ends with the
// refusal's code.
TEST_F(InstallTest, RefusalsBeforeTheStoreLeaveNoTrace) {
  struct Case {
    const char* what;
    std::function<std::shared_ptr<QBProfile>()> profile;
    std::optional<QBUserRecord> user;
    ScriptedPlugins::Validate validate;  // null: no tools interface at all
    std::string domain;
    std::int64_t code;
  };
  // Accepting plug-ins for the cases that must be refused by the manager itself, so that the
  // refusal cannot come from validation by a plug-in.
  const auto accept = [](const ProfilePtr&, std::uint32_t*, ErrorSlot) { return true; };
  const Dictionary past{{"RemovalDate", Value(qb::plist::Date{0})}};
  // The expected codes tell the checks apart: -200 for a null profile, -221 for a passed date,
  // -201 for a profile that fails validation or has no one to validate it, and -202 for a user
  // whose GUID attribute is present but has no value.
  const Case cases[] = {
      {"no profile", [] { return nullptr; }, std::nullopt, accept, "QBProfileManager", -200},
      {"the removal date has passed",
       [&] { return profileWith("com.example.install", "U1", {payload("a", "A")}, past); },
       std::nullopt, accept, "QBProfileManager", -221},
      {"the profile does not validate", [] { return QBProfile::makeEmpty(); }, std::nullopt, accept,
       "QBProfileManager", -201},
      {"the user has no GUID", [] { return twoPayloads(); },
       QBUserRecord("ghost", 4242, {{"generatedUID", {}}}), accept, "QBProfileManager", -202},
      {"the plug-ins refuse", [] { return twoPayloads(); }, std::nullopt,
       [](const ProfilePtr&, std::uint32_t*, ErrorSlot error) {
         *error = JXError("ConfigProfilePluginDomain", -302);
         return false;
       },
       "ConfigProfilePluginDomain", -302},
      // A refusal without a reason is still a refusal, not a success.
      {"the plug-ins refuse without an error", [] { return twoPayloads(); }, std::nullopt,
       [](const ProfilePtr&, std::uint32_t*, ErrorSlot) { return false; }, "QBProfileManager",
       -201},
      {"there is no tools interface", [] { return twoPayloads(); }, std::nullopt, nullptr,
       "QBProfileManager", -201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Constructing `ScriptedPlugins` already overrides the process's tools interface, so it is
    // built only for the cases that want one.
    std::optional<ScriptedPlugins> plugins;
    std::optional<qb::tools::ToolsInterface> none;
    // Declared after `none` so that it is destroyed first: the override must end before the
    // interface it refers to goes away.
    std::optional<qb::platform::ScopedOverride<const qb::tools::ToolsInterface>> noTools;
    if (c.validate) {
      plugins.emplace();
      plugins->validate = c.validate;
    } else {
      // An interface without operations stands in for having no plug-ins, instead of whatever the
      // process would otherwise use.
      none.emplace();
      noTools.emplace(*none);
    }
    (void)posted();
    activities_.clear();
    trace_.clear();

    const auto profile = c.profile();
    const std::optional<JXError> error =
        manager_->installProfile(profile, c.user ? &*c.user : nullptr);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), c.domain);
    EXPECT_EQ(error->code(), c.code);

    EXPECT_TRUE(stored().empty());
    if (plugins) {
      EXPECT_TRUE(plugins->callsOf("install").empty());
    }
    // This call also drains the bus, but it is the check that counts: a back-out would have shown
    // up here as a "Remove" announcement.
    EXPECT_TRUE(posted().empty());
    EXPECT_TRUE(activities_.empty());
    // The end event is traced on early refusals too, including the one for a null profile.
    EXPECT_EQ(trace_.events().back(), (TraceEvent{kInstallEnd, c.code}));
  }
}

TEST_F(InstallTest, ARefusedInsertionRunsNoPlugInAndBacksNothingOut) {
  // An ordinary user may not file profiles for the device: the agent refuses the insertion.
  const std::string failures = runInChild(
      [] {
        agent::resetAgentPortCachesForTesting();
        ScriptedPlugins plugins;
        const auto error =
            QBProfileManager::sharedProfileManager()->installProfile(twoPayloads(), nullptr);
        // The agent's status -54 reaches the caller unchanged, under the manager's domain.
        std::string out =
            check(error && error->domain() == "QBProfileManager" && error->code() == -54,
                  "expected the agent's refusal, got " + describe(error));
        out += check(plugins.callsOf("install").empty(), "the plug-ins installed");
        // The insertion failed, so there is neither an entry nor an applied payload to revert, in
        // contrast to failures after the store.
        out += check(plugins.callsOf("remove").empty(), "something was backed out");
        return out;
      },
      kUnprivilegedUid);
  EXPECT_EQ(failures, "");
  EXPECT_TRUE(stored().empty());
}

TEST_F(InstallTest, WithoutTheAgentNothingIsInstalled) {
  // Also resets the cached ports, so that the manager looks for the agent anew. `TearDown` stops
  // the agent again, which does nothing once the process id is -1.
  stopAgent();
  ScriptedPlugins plugins;
  const auto error = manager_->installProfile(twoPayloads(), nullptr);
  ASSERT_TRUE(error);
  // The error of the failed send is what the caller gets, rather than a general installation
  // failure.
  EXPECT_EQ(error->code(), qb::platform::channel::kSendInvalidDestination);
  EXPECT_TRUE(plugins.callsOf("install").empty());
}

// Runs each case in an unprivileged child, with plug-ins that demand the administrator right and a
// backend that gives one scripted answer to every question.
TEST_F(InstallTest, TheCallersRightsDecide) {
  struct Case {
    const char* what;
    bool guest;
    bool mdm;
    PolicyAnswer answer;
    std::string domain;  // "": success
    std::int64_t code;
  };
  // The answers are chosen to work against the expected result where that proves more: the guest
  // is refused although the right would be granted, and the MDM profile is accepted although it
  // would be denied.
  const Case cases[] = {
      {"a guest may not install", true, false, PolicyAnswer::Granted, "QBProfileManager", -208},
      {"the administrator dialog is cancelled", false, false, PolicyAnswer::Canceled,
       "HXOSStatusErrorDomain", -128},
      {"the administrator right is refused", false, false, PolicyAnswer::Denied, "QBProfileManager",
       kQBAuthorizationStatusDenied},
      {"a profile installed by MDM needs no right", false, true, PolicyAnswer::Denied, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string failures = runInChild(
        [&c] {
          agent::resetAgentPortCachesForTesting();
          qb::testing::ScriptedAuthorizationBackend backend;
          backend.setFallback(c.answer);
          qb::platform::ScopedOverride<qb::platform::AuthorizationBackend> scoped(backend);
          ScriptedPlugins plugins;
          // Installing needs the administrator right.
          plugins.validate = [](const ProfilePtr&, std::uint32_t* flags, ErrorSlot) {
            *flags = 1;
            return true;
          };
          auto profile = twoPayloads();
          // This user data is what marks the profile as installed by MDM; it has to be on the
          // profile before the installation starts.
          if (c.mdm) profile->setUserData(Value("MDM"), "ManagedSource");
          // The guest has the same name and uid as `kNobody` and differs only in the attribute, so
          // the refusal can come from nothing else.
          const QBUserRecord user =
              c.guest ? QBUserRecord("nobody", kUnprivilegedUid, {{"guestAccount", {Value(true)}}})
                      : kNobody;
          const auto error =
              QBProfileManager::sharedProfileManager()->installProfile(profile, &user);
          if (c.domain.empty()) {
            std::string out = check(!error, "expected success, got " + describe(error));
            // Success alone would not show that the question was skipped, hence the count; the
            // scripted answer is a denial in this case.
            return out + check(backend.checks() == 0, "the right was asked for");
          }
          std::string out = check(error && error->domain() == c.domain && error->code() == c.code,
                                  "got " + describe(error));
          // Cancelling is the user's own choice and is reported as a bare status, with no details
          // attached.
          if (error && c.code == -128) {
            out += check(error->userInfo().empty(), "a cancellation carries user info");
          }
          return out + check(plugins.callsOf("install").empty(), "the plug-ins installed");
        },
        kUnprivilegedUid);
    EXPECT_EQ(failures, "");
    EXPECT_EQ(stored().size(), c.domain.empty() ? 1u : 0u);
    // Deletes straight from the store, without the manager, so that the next case starts empty.
    // After a refusal the loop has nothing to do.
    for (const auto& profile : stored()) (void)MIG_DeleteExistingQBProfiles({profile});
  }
}

// Replacing a revision removes it: its locks hold exactly as for a removal, and a refusal comes
// before any plug-in runs or the store changes. The agent holds the same locks, so the cases that
// pass do so with the agent's consent too.
TEST_F(InstallTest, AReplacedRevisionsLocksHoldAsForARemoval) {
  struct Case {
    const char* what;
    bool disallowed;  // else locked by the password "pw"
    std::optional<std::string> password;
    PolicyAnswer answer;
    std::string domain;  // "": replaced
    std::int64_t code;
  };
  // A password opens a password lock, but not a profile whose removal is disallowed. The
  // administrator right opens both, even after a wrong password. Without either the result is
  // -204, except that a cancelled dialog keeps its own -128.
  const Case cases[] = {
      {"no password", false, std::nullopt, PolicyAnswer::Denied, "QBProfileManager", -204},
      {"a wrong password", false, "nope", PolicyAnswer::Denied, "QBProfileManager", -204},
      {"the right password", false, "pw", PolicyAnswer::Denied, "", 0},
      {"the dialog cancelled", false, std::nullopt, PolicyAnswer::Canceled,
       "HXOSStatusErrorDomain", -128},
      {"removal disallowed", true, "pw", PolicyAnswer::Denied, "QBProfileManager", -204},
      {"removal disallowed, administrator", true, std::nullopt, PolicyAnswer::Granted, "", 0},
      {"a wrong password, administrator", false, "nope", PolicyAnswer::Granted, "", 0},
  };
  const std::string guid = guidOf(&kNobody);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The block ends the override of these plug-ins before the child sets up its own. REV1 is
      // installed by the test process, so the locks are in place before the unprivileged user
      // tries to replace it.
      ScriptedPlugins rootPlugins;
      std::vector<Dictionary> payloads{payload("com.example.a", "A")};
      Dictionary extra;
      if (c.disallowed) {
        extra.set("PayloadRemovalDisallowed", Value(true));
      } else {
        // The password lock is a payload of its own inside the profile, whereas the other lock is
        // a top-level key of the document.
        Dictionary password;
        password.set("RemovalPassword", Value(std::string("pw")));
        payloads.push_back(payload("com.zorvane.profileRemovalPassword", "P", password));
      }
      auto rev1 = profileWith("com.example.install", "REV1", payloads, extra);
      ASSERT_EQ(manager_->installProfile(rev1, &kNobody), std::nullopt);
    }
    // The agent checks the right separately and needs its own answer. The cancelled case gives it
    // "denied", so the -128 expected there comes from the caller's side.
    setAgentPolicy(c.answer == PolicyAnswer::Granted ? "granted" : "denied");
    const std::string failures = runInChild(
        [&c] {
          agent::resetAgentPortCachesForTesting();
          qb::testing::ScriptedAuthorizationBackend backend;
          backend.setFallback(c.answer);
          qb::platform::ScopedOverride<qb::platform::AuthorizationBackend> scoped(backend);
          ScriptedPlugins plugins;
          // Carries the same payload UUID as REV1, so no payload is obsolete and the locks are the
          // only thing that can stop the replacement.
          auto rev2 = profileWith("com.example.install", "REV2", {payload("com.example.a", "A")});
          // The password is passed as a view into the case, which outlives the call. No password
          // is passed as an empty optional, distinct from a wrong one.
          const auto error = QBProfileManager::sharedProfileManager()->installProfile(
              rev2, &kNobody,
              c.password ? std::optional<std::string_view>(*c.password) : std::nullopt);
          if (c.domain.empty()) return check(!error, "expected success, got " + describe(error));
          std::string out = check(error && error->domain() == c.domain && error->code() == c.code,
                                  "got " + describe(error));
          // Looks at every kind of call, validation included: the lock is checked before the
          // plug-ins are asked anything.
          return out + check(plugins.calls().empty(), "a plug-in was called");
        },
        kUnprivilegedUid);
    EXPECT_EQ(failures, "");
    const auto entries = stored("com.example.install", guid);
    // There is one entry whether the replacement worked or not; the UUID tells which revision it
    // is.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->profileUUID(), c.domain.empty() ? "REV2" : "REV1");
    // A REV1 left behind would still be locked, and the next case's first installation would
    // become a replacement. The entries are therefore deleted directly from the store.
    for (const auto& profile : stored()) (void)MIG_DeleteExistingQBProfiles({profile});
  }
}
// Checked against a scripted agent, which records every request it gets.
using InstallScriptedStoreTest = ScriptedStore;

TEST_F(InstallScriptedStoreTest, APassedRemovalDateIsRefusedBeforeAnyStoreOrPlugInWork) {
  startAgentListing({});
  ScriptedPlugins plugins;
  // A date a minute ago, and a duration of nothing from now.
  for (const char* key : {"RemovalDate", "DurationUntilRemoval"}) {
    SCOPED_TRACE(key);
    // Compared as a `string_view`, since comparing the `const char*` key itself would compare
    // addresses. The date lies 60 seconds back; the duration of 0 tests the boundary, where the
    // profile expires at once.
    const Value when = std::string_view(key) == "RemovalDate"
                           ? Value(qb::plist::Date::fromUnix(::time(nullptr) - 60))
                           : Value(0);
    auto profile = profileWith("com.example.install", "U1", {payload("com.example.a", "A")},
                               Dictionary{{key, when}});
    // Makes sure each key really yields a removal date, so that the refusal below is about the
    // date and not about an ignored key.
    ASSERT_TRUE(profile->effectiveRemovalDate());
    const auto error = manager_->installProfile(profile, nullptr);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "QBProfileManager");
    EXPECT_EQ(error->code(), -221);
  }
  // Checked after both keys have been tried: the agent received no request at all, not even a
  // listing, and the plug-ins were not asked to validate.
  EXPECT_TRUE(agent_->requests().empty());
  EXPECT_TRUE(plugins.calls().empty());
}

}  // namespace
}  // namespace qb::manager::testing
