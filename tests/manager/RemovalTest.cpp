// Removing profiles against the real agent and a private bus, with plug-in answers scripted per
// test: the lock rules as an ordinary user, removal by identifier, the core's failures and the
// wipe of the whole store.
#include <quorbis/foundation/Authorization.h>
#include <quorbis/manager/QBProfileManager.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "manager/InstallFixtures.h"
#include "platform/authorization/AuthorizationBackend.h"
#include "platform/base/ScopedOverride.h"
#include "support/ChildProcess.h"
#include "support/ScriptedAuthorization.h"
#include "support/TestSupport.h"

namespace qb::manager::testing {
namespace {

using qb::platform::PolicyAnswer;
using qb::platform::TraceEvent;
using qb::testing::kUnprivilegedUid;
using qb::testing::runInChild;
using qb::testing::ScriptedAuthorizationBackend;

// Every removal is bracketed by these two events. The tests look at the first and last event only,
// so whatever is traced in between may change.
constexpr std::uint32_t kRemoveStart = 0x21081018;
constexpr std::uint32_t kRemoveEnd = 0x2108101C;

// Has the uid the child processes run under, so a profile installed for this record belongs to the
// caller who later tries to remove it.
const QBUserRecord kNobody("nobody", kUnprivilegedUid);

// Collects failures as text for the child processes, whose own gtest failures would be lost. An
// empty string means the check passed.
std::string check(bool ok, const std::string& what) { return ok ? "" : what + "\n"; }

std::string describe(const std::optional<JXError>& error) {
  return error ? error->domain() + " " + std::to_string(error->code()) : "none";
}

// A missing error is false and not a crash, so a removal that wrongly succeeds fails the check and
// describe() prints "none".
bool is(const std::optional<JXError>& error, std::string_view domain, std::int64_t code) {
  return error && error->domain() == domain && error->code() == code;
}

// Payload UUIDs are built from the profile's: "R1" gives "R1-A" and "R1-B". Profiles with
// different UUIDs therefore never share a payload, and a plug-in call can be traced back to its
// profile.
std::shared_ptr<QBProfile> plainProfile(std::string_view identifier = "com.example.remove",
                                        std::string_view uuid = "R1") {
  const std::string u(uuid);
  return profileWith(identifier, u,
                     {payload("com.example.a", u + "-A"), payload("com.example.b", u + "-B")});
}

// The lock is a payload inside the profile itself, and the removal compares the caller's password
// with the one stored there.
std::shared_ptr<QBProfile> passwordProfile() {
  return profileWith("com.example.remove", "R1",
                     {payload("com.example.a", "R1-A"),
                      payload("com.zorvane.profileRemovalPassword", "R1-P",
                              Dictionary{{"RemovalPassword", Value("secret")}})});
}

// Locked by a key of the profile and not by a payload, so there is no password that could open it
// and only the administrator right is left.
std::shared_ptr<QBProfile> disallowedProfile(std::string_view identifier = "com.example.remove") {
  return profileWith(identifier, "R1", {payload("com.example.a", "R1-A")},
                     Dictionary{{"PayloadRemovalDisallowed", Value(true)}});
}

class RemovalTest : public AgentAndBus {
 protected:
  /// Installs as the super-user, with plug-ins that accept and handle everything.
  void install(const std::shared_ptr<QBProfile>& profile, const QBUserRecord* user) {
    ScriptedPlugins plugins;
    ASSERT_EQ(manager_->installProfile(profile, user), std::nullopt);
    (void)posted();
    activities_.clear();
    trace_.clear();
  }
  // The GUID under which the store files the profile: a null user means the device.
  static std::string guidOf(const QBUserRecord* user) {
    return user != nullptr ? *user->generatedUID() : std::string(kQBComputerLevel);
  }
  // Deletes straight from the store, without plug-ins or the manager's rules, so it also clears
  // locked profiles that a row was meant to leave behind. Without it they would count in the next
  // row.
  static void clearStore() {
    for (const auto& profile : stored()) (void)MIG_DeleteExistingQBProfiles({profile});
  }
};

TEST_F(RemovalTest, RemovesForTheDeviceAndForAUser) {
  // The cast is needed because a braced list takes its element type from its members, and a bare
  // nullptr next to &kNobody would give two different types.
  for (const QBUserRecord* user : {static_cast<const QBUserRecord*>(nullptr), &kNobody}) {
    SCOPED_TRACE(user != nullptr ? "user" : "device");
    auto profile = plainProfile();
    install(profile, user);
    ScriptedPlugins plugins;

    EXPECT_EQ(manager_->uninstallProfile(profile, user, std::nullopt), std::nullopt);

    EXPECT_TRUE(stored().empty());
    // Both payloads are handed over in a single call, in the order of the profile, and not one
    // call per payload.
    ASSERT_EQ(plugins.callsOf("remove").size(), 1u);
    EXPECT_EQ(plugins.callsOf("remove")[0].payloadUUIDs,
              (std::vector<std::string>{"R1-A", "R1-B"}));
    EXPECT_EQ(plugins.callsOf("remove")[0].userGUID, guidOf(user));
    const auto notes = posted();
    EXPECT_EQ(changeActions(notes), std::vector<std::string>{"Remove"});
    for (const auto& note : notes) {
      if (note.name != kDidChange) continue;
      EXPECT_EQ(*note.userInfo.getArray("ProfileTypes"),
                (Array{Value("com.example.a"), Value("com.example.b")}));
    }
    // The agent recomposed what the profile had set and said so.
    EXPECT_GT(countPreferencesChanged(notes, false), 0);
    ASSERT_EQ(activities_.size(), 1u);
    EXPECT_EQ(activities_[0].activity, kMarrowActivityRemoved);
    const auto events = trace_.events();
    ASSERT_FALSE(events.empty());
    // The end event carries 0 because the removal succeeded, and nothing may be traced outside the
    // two.
    EXPECT_EQ(events.front(), (TraceEvent{kRemoveStart, 0}));
    EXPECT_EQ(events.back(), (TraceEvent{kRemoveEnd, 0}));
  }
}

TEST_F(RemovalTest, LockRulesForAnOrdinaryUser) {
  enum class Lock { Password, Disallowed };
  // The password is optional and not just empty: the cancelled row passes none at all, where
  // others pass a wrong one. Both lead to the administrator question, and only the right password
  // avoids it with zero checks.
  struct Case {
    const char* what;
    Lock lock;
    std::optional<std::string> password;
    bool ignoringAuth;
    PolicyAnswer answer;
    bool removed;
    std::string domain;  // of the error when not removed
    std::int64_t code;
    int checks;  // requests that reached the policy service (a refusal is asked again once)
  };
  const Case cases[] = {
      {"the right password needs no right", Lock::Password, "secret", false, PolicyAnswer::Denied,
       true, "", 0, 0},
      {"a wrong password, and the administrator allows it", Lock::Password, "guess", false,
       PolicyAnswer::Granted, true, "", 0, 1},
      {"a wrong password, and the administrator refuses", Lock::Password, "guess", false,
       PolicyAnswer::Denied, false, "QBProfileManager", -204, 2},
      {"no password, and the dialog is cancelled", Lock::Password, std::nullopt, false,
       PolicyAnswer::Canceled, false, "HXOSStatusErrorDomain", -128, 1},
      {"removal disallowed, and the administrator allows it", Lock::Disallowed, std::nullopt, false,
       PolicyAnswer::Granted, true, "", 0, 1},
      {"removal disallowed, and the administrator refuses", Lock::Disallowed, std::nullopt, false,
       PolicyAnswer::Denied, false, "QBProfileManager", -204, 2},
      // The library's rules are skipped, but the agent holds the lock itself for a caller who is
      // not the super-user, and refuses (-54).
      {"ignoring authorization skips the library's rules, not the agent's", Lock::Password,
       "guess", true, PolicyAnswer::Denied, false, "QBProfileManager", -54, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto profile = c.lock == Lock::Password ? passwordProfile() : disallowedProfile();
    // Installed from the parent, which still has the super-user's rights, so the lock under test
    // does not get in the way. Only the removal runs in the child.
    install(profile, &kNobody);
    // The agent asks for the caller's right itself and gets the answer the library got.
    setAgentPolicy(c.answer == PolicyAnswer::Granted ? "granted" : "denied");
    const std::string failures = runInChild(
        [&c, profile] {
          // Drops the agent ports the child took over from the parent, so its requests go out on a
          // connection opened after it gave up root.
          agent::resetAgentPortCachesForTesting();
          ScriptedAuthorizationBackend backend;
          backend.setFallback(c.answer);
          qb::platform::ScopedOverride<qb::platform::AuthorizationBackend> scoped(backend);
          ScriptedPlugins plugins;
          // The view points into the row's string, which outlives the call. A missing password
          // stays missing and does not become an empty one.
          const std::optional<std::string_view> password =
              c.password ? std::optional<std::string_view>(*c.password) : std::nullopt;
          const auto error = QBProfileManager::sharedProfileManager()->uninstallProfile(
              profile, &kNobody, password, c.ignoringAuth);
          std::string out = c.removed
                                ? check(!error, "expected removal, got " + describe(error))
                                : check(is(error, c.domain, c.code), "got " + describe(error));
          // Which plug-in calls are acceptable depends on who refused. The library's own rules
          // refuse before any plug-in is called, so the whole list must be empty. At -54
          // validation has already run, so only "remove" calls are ruled out.
          if (!c.removed) {
            // The agent's refusal comes after the plug-ins validated the profile, but before they
            // revert anything.
            out += check(c.code == -54 ? plugins.callsOf("remove").empty() : plugins.calls().empty(),
                         "the plug-ins were called");
            // A cancellation carries no details: domain and code are all a caller gets to
            // recognize it.
            if (error && c.code == -128) out += check(error->userInfo().empty(), "user info");
          }
          return out + check(backend.checks() == c.checks,
                             "policy checks: " + std::to_string(backend.checks()));
        },
        kUnprivilegedUid);
    EXPECT_EQ(failures, "");
    // Read by the parent after the child has ended. The store is the final word: a refusal must
    // leave exactly one entry under the user's GUID, whatever error was returned.
    EXPECT_EQ(stored("com.example.remove", guidOf(&kNobody)).size(), c.removed ? 0u : 1u);
    clearStore();
  }
}

TEST_F(RemovalTest, ByIdentifierReusesAuthorizationTheCallerHolds) {
  install(disallowedProfile("com.example.locked"), &kNobody);
  install(disallowedProfile("com.example.locked2"), &kNobody);
  setAgentPolicy("granted");
  const std::string failures = runInChild(
      [] {
        agent::resetAgentPortCachesForTesting();
        ScriptedAuthorizationBackend backend;
        // One grant and then only refusals. The grant is used up when the caller obtains the right
        // below, so the first removal can only succeed through the authorization handed along, and
        // the second, which gets none, must end in a refusal.
        backend.script({PolicyAnswer::Granted});
        backend.setFallback(PolicyAnswer::Denied);
        qb::platform::ScopedOverride<qb::platform::AuthorizationBackend> scoped(backend);
        ScriptedPlugins plugins;
        const auto manager = QBProfileManager::sharedProfileManager();

        // The caller obtained the right once, and hands its external form along.
        AuthorizationRef ref = nullptr;
        std::string out = check(QBAuthorizationCreate(&ref) == 0, "create");
        out += check(QBAuthorizationCopyRights(ref, {std::string(kQBAuthorizationRightAdmin)},
                                               kQBAuthorizationFlagInteractionAllowed |
                                                   kQBAuthorizationFlagExtendRights) == 0,
                     "the right was not granted");
        QBAuthorizationExternalForm form{};
        out += check(QBAuthorizationMakeExternalForm(ref, &form) == 0, "external form");
        const qb::plist::Data data(std::span<const std::uint8_t>(form.data(), form.size()));
        // Taken after the caller's own dialog, so the comparison further down counts only what the
        // removal itself asks.
        const int prompts = backend.prompts();

        const auto reused = manager->uninstallProfileByIdentifier("com.example.locked", &kNobody,
                                                                  std::nullopt, false, &data);
        // Success alone would not prove the reuse, so the number of prompts must also be
        // unchanged.
        out += check(!reused, "with the caller's right: " + describe(reused));
        out += check(backend.prompts() == prompts, "the user was asked again");

        // Without it the administrator is asked, and refuses.
        const auto asked =
            manager->uninstallProfileByIdentifier("com.example.locked2", &kNobody, std::nullopt);
        out += check(is(asked, "QBProfileManager", -204), "without it: " + describe(asked));
        (void)QBAuthorizationFree(ref);
        return out;
      },
      kUnprivilegedUid);
  EXPECT_EQ(failures, "");
  EXPECT_TRUE(stored("com.example.locked", guidOf(&kNobody)).empty());
  // The refused profile is still there while the other is gone: the right handed over for one call
  // does not carry on to the next.
  EXPECT_EQ(stored("com.example.locked2", guidOf(&kNobody)).size(), 1u);
}

TEST_F(RemovalTest, ByIdentifierRemovesEveryEntryAndRevertsTheFirst) {
  // Both entries go directly into the store under the same identifier. No installation runs to
  // fill in the device's name and GUID, so the test sets them on the profile first.
  for (const char* uuid : {"X1", "X2"}) {
    auto profile = plainProfile("com.example.twice", uuid);
    profile->setAssignedUserName(std::string(kQBComputerLevel));
    profile->setAssignedUserGUID(std::string(kQBComputerLevel));
    ASSERT_EQ(MIG_InsertProfile(profile.get(), kQBComputerLevel, kQBComputerLevel), std::nullopt);
  }
  ScriptedPlugins plugins;
  EXPECT_EQ(manager_->uninstallProfileByIdentifier("com.example.twice", nullptr, std::nullopt),
            std::nullopt);
  EXPECT_TRUE(stored().empty());
  // Two entries disappear but the plug-ins run once, for X1, the one inserted first. The payloads
  // of X2 are deleted from the store without being reverted.
  ASSERT_EQ(plugins.callsOf("remove").size(), 1u);
  EXPECT_EQ(plugins.callsOf("remove")[0].profileUUID, "X1");

  // The same call again, now with nothing left to find: that is an error of its own, -205, and not
  // a silent success.
  const auto missing = manager_->uninstallProfileByIdentifier("com.example.twice", nullptr, {});
  EXPECT_TRUE(is(missing, "QBProfileManager", -205)) << describe(missing);
  // A user without a GUID names no one's profiles; asking the store without one would reach
  // every user's.
  install(plainProfile("com.example.twice", "X3"), &kNobody);
  // The GUID attribute is present but empty, so no GUID is derived from the uid. The removal ends
  // with -202, and the profile of another user under the same identifier stays, which the count of
  // 1 confirms.
  const QBUserRecord ghost("ghost", 4242, {{"generatedUID", {}}});
  const auto noGUID = manager_->uninstallProfileByIdentifier("com.example.twice", &ghost, {});
  EXPECT_TRUE(is(noGUID, "QBProfileManager", -202)) << describe(noGUID);
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(RemovalTest, WhatThePlugInsAnswerDecidesTheResultButNotTheStore) {
  struct Case {
    const char* what;
    bool validates;
    bool removes;
    // The error the caller gets, as domain and code. The validation error passes through
    // unchanged, whereas a failed removal shows as -204 and the plug-in's own -320 is not passed
    // on.
    std::optional<std::pair<std::string, std::int64_t>> expected;
    bool actionsRun;  // and the agent recomposes
  };
  const Case cases[] = {
      {"both succeed", true, true, std::nullopt, true},
      {"validation refused: the removal goes on and reports it", false, true,
       std::pair<std::string, std::int64_t>{"ConfigProfilePluginDomain", -305}, true},
      {"the plug-ins fail to remove", true, false,
       std::pair<std::string, std::int64_t>{"QBProfileManager", -204}, false},
      {"both fail: the validation error wins", false, false,
       std::pair<std::string, std::int64_t>{"ConfigProfilePluginDomain", -305}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto profile = plainProfile();
    install(profile, nullptr);
    ScriptedPlugins plugins;
    // Replaced only when the row wants a refusal. Otherwise the plug-ins keep the accepting answer
    // they start with.
    if (!c.validates) {
      plugins.validate = [](const ProfilePtr&, std::uint32_t*, ErrorSlot error) {
        *error = JXError("ConfigProfilePluginDomain", -305);
        return false;
      };
    }
    // Copied so that the answer set on the plug-ins holds its own value.
    const bool removes = c.removes;
    // The action is reported even when the removal fails. The rows with actionsRun false therefore
    // show that the manager drops reported actions after a failure, and not that there were none.
    plugins.remove = [removes](const std::vector<std::string>&, ProfilePtr&, InfoSlot info,
                               ErrorSlot error) {
      *info = Dictionary{
          {"QBPlugInsInfo_Actions", Value(Dictionary{{"ProfileScreenLockChanged", Value(true)}})}};
      if (!removes) *error = JXError("ConfigProfilePluginDomain", -320);
      return removes;
    };

    const auto error = manager_->uninstallProfile(profile, nullptr, std::nullopt);
    if (c.expected) {
      EXPECT_TRUE(is(error, c.expected->first, c.expected->second)) << describe(error);
    } else {
      EXPECT_EQ(error, std::nullopt);
    }
    // The store entry goes before the plug-ins run, and the change is announced either way.
    EXPECT_TRUE(stored().empty());
    const auto notes = posted();
    EXPECT_EQ(changeActions(notes), std::vector<std::string>{"Remove"});
    int screenLock = 0;
    // Counted and not just looked for: the action must lead to exactly one notification, so
    // running it twice fails as well.
    for (const auto& note : notes) screenLock += note.name == kScreenLockChanged ? 1 : 0;
    EXPECT_EQ(screenLock, c.actionsRun ? 1 : 0);
    EXPECT_EQ(countPreferencesChanged(notes, false) > 0, c.actionsRun);
  }

  EXPECT_TRUE(
      is(manager_->uninstallProfile(nullptr, nullptr, std::nullopt), "QBProfileManager", -200));
}

TEST_F(RemovalTest, RefusalsOfAnOrdinaryUserLeaveTheProfileStored) {
  struct Case {
    const char* what;
    bool device;      // a device profile: the agent refuses the ordinary user's deletion
    bool guest;       // the caller is a guest
    bool needsRight;  // the plug-ins say removing needs the administrator right
    PolicyAnswer answer;
    std::string domain;
    std::int64_t code;
  };
  const Case cases[] = {
      {"a guest", false, true, false, PolicyAnswer::Granted, "QBProfileManager", -208},
      {"the right the plug-ins ask for is cancelled", false, false, true, PolicyAnswer::Canceled,
       "HXOSStatusErrorDomain", -128},
      {"the right the plug-ins ask for is refused", false, false, true, PolicyAnswer::Denied,
       "QBProfileManager", kQBAuthorizationStatusDenied},
      // The store keeps the profile: that is no success, and the store's refusal says why.
      {"the store refuses the deletion", true, false, false, PolicyAnswer::Granted,
       "QBProfileManager", -54},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto profile = plainProfile();
    install(profile, c.device ? nullptr : &kNobody);
    const std::string failures = runInChild(
        [&c, profile] {
          agent::resetAgentPortCachesForTesting();
          ScriptedAuthorizationBackend backend;
          backend.setFallback(c.answer);
          qb::platform::ScopedOverride<qb::platform::AuthorizationBackend> scoped(backend);
          ScriptedPlugins plugins;
          if (c.needsRight) {
            // Validation succeeds but raises a flag, which makes the manager ask for the
            // administrator right before it removes. Without the flag this unlocked profile would
            // need no right, and the answers in these rows would not be used.
            plugins.validate = [](const ProfilePtr&, std::uint32_t* flags, ErrorSlot) {
              *flags = 2;
              return true;
            };
          }
          // Same name and uid as the owner of the profile, and so the same derived GUID. Only the
          // guest marker differs, which leaves it as the sole reason for the refusal, even though
          // the policy would grant.
          const QBUserRecord guest("nobody", kUnprivilegedUid, {{"guestAccount", {Value(true)}}});
          const QBUserRecord* user = c.device ? nullptr : c.guest ? &guest : &kNobody;
          const auto error =
              QBProfileManager::sharedProfileManager()->uninstallProfile(profile, user, {});
          std::string out = check(is(error, c.domain, c.code), "got " + describe(error));
          // Checked for every row, the store's refusal included: nothing may be reverted while the
          // profile stays stored.
          return out + check(plugins.callsOf("remove").empty(), "the plug-ins removed payloads");
        },
        kUnprivilegedUid);
    EXPECT_EQ(failures, "");
    EXPECT_EQ(stored().size(), 1u);
    clearStore();
  }
}

TEST_F(RemovalTest, RemoveAllProfilesOnlyWhereInternalUseIsAllowed) {
  const std::filesystem::path setting = root_ / "etc/quorbis/system-integrity";
  // The rows differ in one condition at a time from the last one, which is the only one that
  // empties the store. The caller has a default so that most rows can leave it out.
  struct Case {
    const char* what;
    std::optional<mode_t> settingMode;  // none: no setting
    bool asUser;
    std::optional<std::int64_t> code;            // none: the store is emptied
    std::optional<uid_t> caller = std::nullopt;  // the identity the process context names
  };
  const Case cases[] = {
      {"no setting", std::nullopt, false, -204},
      {"a setting others may write grants nothing", 0666, false, -204},
      {"an ordinary user", 0644, true, -208},
      {"an ordinary caller, as the process context names it", 0644, false, -208, 501},
      {"the super-user on a machine for internal use", 0644, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    install(plainProfile("com.example.one", "A1"), nullptr);
    install(plainProfile("com.example.two", "B1"), &kNobody);
    // The setting of the previous row must be gone before this one starts, or "no setting" would
    // depend on the order of the table.
    std::filesystem::remove(setting);
    if (c.settingMode) {
      std::filesystem::create_directories(setting.parent_path());
      qb::testing::writeFile(setting, "16\n");
      // The mode is set after the file is written, because the process's umask limits the bits a
      // new file gets and 0666 might otherwise come out as 0644.
      ASSERT_EQ(::chmod(setting.c_str(), *c.settingMode), 0);
    }
    ScriptedPlugins plugins;
    if (c.asUser) {
      const std::string failures = runInChild(
          [] {
            agent::resetAgentPortCachesForTesting();
            const auto error = QBProfileManager::sharedProfileManager()->removeAllProfiles();
            return check(is(error, "QBProfileManager", -208), "got " + describe(error));
          },
          kUnprivilegedUid);
      EXPECT_EQ(failures, "");
    } else {
      // Optional so that only the row that names a caller replaces the identity, and declared here
      // so that the replacement lasts through the call below. In that row the process is still the
      // super-user, so the -208 comes from the identity in the context and not from the real uid.
      std::optional<qb::platform::ScopedOverride<qb::platform::CallerIdentity>> caller;
      if (c.caller) caller.emplace(qb::platform::CallerIdentity{*c.caller, *c.caller});
      const auto error = manager_->removeAllProfiles();
      if (c.code) {
        EXPECT_TRUE(is(error, "QBProfileManager", *c.code)) << describe(error);
        if (error && *c.code == -204) {
          EXPECT_TRUE(error->userInfo().empty());
        }
      } else {
        EXPECT_EQ(error, std::nullopt);
      }
    }
    // All or nothing: a refusal keeps both profiles, the device's and the user's, and a success
    // leaves neither.
    EXPECT_EQ(stored().size(), c.code ? 2u : 0u);
    // Holds for the successful wipe too. It empties the store without asking the plug-ins to
    // revert anything and without announcing a change, unlike a removal through uninstallProfile.
    EXPECT_TRUE(plugins.calls().empty());
    EXPECT_TRUE(posted().empty());
    clearStore();
  }
}

}  // namespace
}  // namespace qb::manager::testing
