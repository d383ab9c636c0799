/*
 * Feeds passcode policy keys to the agent's routine and compares the system files it leaves under
 * a temporary root with exact expected text. A request carries a key, a value, a scope and a
 * payload identifier; an empty value takes the key back. Device scope ends up in the pwquality,
 * faillock, pwhistory and login.defs files and in the shadow ages, while a user's GUID as scope
 * touches that account alone. The expectations rest on the fixture texts below, because removing a
 * policy has to bring those back byte for byte. Most tests call setPasscodePolicy in this process;
 * the later ones go through the routine table and through a real agent that is killed and
 * restarted.
 */
#include "agentd/PasscodePolicyRoutine.h"

#include <quorbis/accounts/PasscodePolicy.h>
#include <quorbis/foundation/PlistCodec.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "AgentdHarness.h"
#include "agent/AgentRoutines.h"
#include "agentd/ServerRoutines.h"
#include "platform/directory/UserDirectory.h"
#include "platform/passwordpolicy/PasswordPolicyFiles.h"
#include "support/TestSupport.h"

namespace qb::agentd {
namespace {

namespace fs = std::filesystem;
using testing::TempRoot;

// An administrator's faillock.conf: comments, a setting the policy does not touch, and one it does.
constexpr std::string_view kFaillock =
    "# Configuration for locking the user after multiple failed\n"
    "# authentication attempts.\n"
    "# deny = 3\n"
    "audit\n"
    "deny = 4\n"
    "silent\n";
// UID_MIN and UID_MAX bound the people's accounts: alice (1000) and bob (1001) fall inside 1000 to
// 60000, root (0) and daemon (1) outside. The uneven tabs and spaces matter too, as the file is
// compared as whole text after PASS_MAX_DAYS has been rewritten.
constexpr std::string_view kLoginDefs =
    "MAIL_DIR\t/var/mail\n"
    "PASS_MAX_DAYS\t99999\n"
    "PASS_MIN_DAYS\t0\n"
    "UID_MIN\t\t\t 1000\n"
    "UID_MAX\t\t\t60000\n";
// The uids here tie the other pieces together: derivedUserGUID(1001) names bob as a scope, and the
// range in kLoginDefs decides whose shadow line receives the device's maximum age.
constexpr std::string_view kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
    "alice:x:1000:1000:Alice:/home/alice:/bin/bash\n"
    "bob:x:1001:1001:Bob:/home/bob:/bin/bash\n";
// The third field is the day of the last password change and the fifth the maximum age. Bob's
// fifth field is empty, unlike alice's 99999, so a removal must bring back an empty field and not
// some default number.
constexpr std::string_view kShadow =
    "root:$y$j9T$abc:19000:0:99999:7:::\n"
    "daemon:*:19000:0:99999:7:::\n"
    "alice:$y$j9T$def:19100:0:99999:7:::\n"
    "bob:$y$j9T$ghi:19200:0::7:::\n";

std::string read(const fs::path& path) { return qb::testing::readTextFile(path); }

// Lays out the four system files afresh for each test. setPasscodePolicy is given no path, yet its
// effects are looked for under root_, so the fixture has to keep root_ alive for as long as a test
// calls it.
class PasscodePolicyRoutineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "etc/security");
    qb::testing::writeFile(root_ / "etc/security/faillock.conf", kFaillock);
    qb::testing::writeFile(root_ / "etc/login.defs", kLoginDefs);
    qb::testing::writeFile(root_ / "etc/passwd", kPasswd);
    qb::testing::writeFile(root_ / "etc/shadow", kShadow);
    // Mode 0640, set by hand so that the first test can tell whether replacing the shadow file
    // keeps its permissions.
    fs::permissions(root_ / "etc/shadow",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  }

  std::string file(std::string_view relative) const { return read(root_ / relative); }
  bool exists(std::string_view relative) const { return fs::exists(root_ / relative); }

  // Every key of the sample policy, as the library sends them.
  void setSample(std::string_view scope = "") {
    // The values go in one request at a time, as the files are brought up to date per request and
    // not per policy; what the tests compare is the state after the last one. An ASSERT here ends
    // this helper only, so the calling test still runs on to its own checks.
    for (auto [key, value] : {std::pair{"minLength", "12"},
                              {"minComplexChars", "1"},
                              {"requireAlphanumeric", "1"},
                              {"allowSimple", "0"},
                              {"maxPINAgeInDays", "90"},
                              {"pinHistory", "5"},
                              {"minutesUntilFailedLoginReset", "5,15"}}) {
      ASSERT_EQ(setPasscodePolicy(key, value, scope, "P1"), 0) << key;
    }
  }
  void removeAll(std::string_view scope = "") {
    // Walks the library's whole key table and not just the keys a test has set, so taking back a
    // key that holds no value must also answer 0.
    for (const auto& key : kQBPasscodePolicyKeys) {
      ASSERT_EQ(setPasscodePolicy(key.key, "", scope, "P1"), 0) << key.key;
    }
  }

  TempRoot root_;
};

TEST_F(PasscodePolicyRoutineTest, DevicePolicyWritesTheFilesAndRemovalPutsThemBack) {
  setSample();
  // Traced from the sample: minLength 12 gives minlen, minComplexChars 1 gives ocredit = -1 (at
  // least one special character), requireAlphanumeric 1 gives dcredit = -1 and minclass = 2, and
  // allowSimple 0 gives the two limits of 3 on repeats and sequences.
  EXPECT_EQ(file("etc/security/pwquality.conf.d/quorbis.conf"),
            "# Written by quorbis-agentd from the installed passcode policy; replaced on every\n"
            "# change of the policy.\n"
            "minlen = 12\n"
            "ocredit = -1\n"
            "dcredit = -1\n"
            "minclass = 2\n"
            "maxrepeat = 3\n"
            "maxsequence = 3\n");
  // The value "5,15" means 5 attempts and 15 minutes: deny becomes 5 and both times 15 * 60 = 900
  // seconds. The active deny line is changed where it stands, the commented one is left alone, and
  // settings the file lacked are added at the end.
  EXPECT_EQ(file("etc/security/faillock.conf"),
            "# Configuration for locking the user after multiple failed\n"
            "# authentication attempts.\n"
            "# deny = 3\n"
            "audit\n"
            "deny = 5\n"
            "silent\n"
            "fail_interval = 900\n"
            "unlock_time = 900\n");
  // There was no pwhistory.conf before, so the file holds nothing but the policy's line and is
  // expected to vanish again on removal.
  EXPECT_EQ(file("etc/security/pwhistory.conf"), "remember = 5\n");
  EXPECT_EQ(file("etc/login.defs"),
            "MAIL_DIR\t/var/mail\n"
            "PASS_MAX_DAYS\t90\n"
            "PASS_MIN_DAYS\t0\n"
            "UID_MIN\t\t\t 1000\n"
            "UID_MAX\t\t\t60000\n");
  // The people's accounts get the maximum age; the service accounts keep theirs.
  EXPECT_EQ(file("etc/shadow"),
            "root:$y$j9T$abc:19000:0:99999:7:::\n"
            "daemon:*:19000:0:99999:7:::\n"
            "alice:$y$j9T$def:19100:0:90:7:::\n"
            "bob:$y$j9T$ghi:19200:0:90:7:::\n");
  // The mask 07777 takes in the set-id and sticky bits as well, so the rewritten file must have
  // exactly the mode that SetUp gave it.
  struct stat info {};
  ASSERT_EQ(::stat((root_ / "etc/shadow").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  // Setting the same policy again changes nothing.
  const std::string faillock = file("etc/security/faillock.conf");
  // A second pass would show up here if it appended fail_interval and unlock_time again instead of
  // finding the lines already present.
  setSample();
  EXPECT_EQ(file("etc/security/faillock.conf"), faillock);

  removeAll();
  // Files that the policy created are deleted, not left empty, whereas files that were there
  // before get their former text back. Faillock shows both halves of that: deny returns to 4 and
  // the two added lines disappear.
  EXPECT_FALSE(exists("etc/security/pwquality.conf.d/quorbis.conf"));
  EXPECT_FALSE(exists("etc/security/pwhistory.conf"));
  EXPECT_EQ(file("etc/security/faillock.conf"), kFaillock);
  EXPECT_EQ(file("etc/login.defs"), kLoginDefs);
  EXPECT_EQ(file("etc/shadow"), kShadow);
  // The record file outlives the policy, but both of its dictionaries must be present and empty.
  // An entry left under "Saved" would mean that an old value is still waiting to be put back.
  const auto state =
      plist::read(qb::testing::readFile(root_.storeFolder() / kPasscodePoliciesFile));
  ASSERT_TRUE(state && state->isDictionary());
  EXPECT_TRUE(state->asDictionary()->getDictionary("Policies")->empty());
  EXPECT_TRUE(state->asDictionary()->getDictionary("Saved")->empty());
}

// The device scope has two spellings, "" and "_computerlevel", and both lead to the same single
// value per key. After 8 from P1 and 10 from P2 only the 10 is in force.
TEST_F(PasscodePolicyRoutineTest, OnlyTheLatestValueOfAKeyCounts) {
  ASSERT_EQ(setPasscodePolicy("minLength", "8", "", "P1"), 0);
  ASSERT_EQ(setPasscodePolicy("minLength", "10", "_computerlevel", "P2"), 0);
  EXPECT_NE(file("etc/security/pwquality.conf.d/quorbis.conf").find("minlen = 10\n"),
            std::string::npos);
  // The attempts alone, without a reset time.
  ASSERT_EQ(setPasscodePolicy("maxFailedAttempts", "3", "", "P2"), 0);
  EXPECT_NE(file("etc/security/faillock.conf").find("deny = 3\n"), std::string::npos);
  // A count of attempts gives no minutes to derive a time from, so unlock_time must not appear.
  EXPECT_EQ(file("etc/security/faillock.conf").find("unlock_time"), std::string::npos);
  // P1 takes back a value that P2 set last. One removal is enough, because values are not stacked
  // per payload identifier and the earlier 8 does not come back.
  ASSERT_EQ(setPasscodePolicy("minLength", "", "", "P1"), 0);
  ASSERT_EQ(setPasscodePolicy("maxFailedAttempts", "", "", "P2"), 0);
  EXPECT_FALSE(exists("etc/security/pwquality.conf.d/quorbis.conf"));
  EXPECT_EQ(file("etc/security/faillock.conf"), kFaillock);
}

// Refusals use two numbers: -50 for a value, scope or identifier of the wrong form, and -43 for a
// well-formed GUID that belongs to no account.
TEST_F(PasscodePolicyRoutineTest, ValuesAreCheckedForKindAndRangeBeforeAnyFile) {
  struct Case {
    const char* key;
    const char* value;
    std::int32_t expected;
  };
  // The check works on the text and not on the number it might parse to: "+12", "12 " and "-0" are
  // refused although each has a plain numeric reading, and the twenty nines, too large for 64
  // bits, must not wrap into range. "12\\nminlen = 1" would smuggle a second setting into a
  // line-based file. In the pair form each side needs its number, and "500,15" fails on the first
  // one. maxInactivity is refused with an ordinary 5, so the key counts as well.
  const Case cases[] = {
      {"minLength", "12", 0},
      {"minLength", "0", 0},
      {"minLength", "-1", -50},
      {"minLength", "abc", -50},
      {"minLength", "12\nminlen = 1", -50},
      {"minLength", "12 ", -50},
      {"minLength", "+12", -50},
      {"minLength", "-0", -50},
      {"minLength", "129", -50},
      {"minLength", "99999999999999999999", -50},
      {"maxPINAgeInDays", "730", 0},
      {"maxPINAgeInDays", "100000", -50},
      {"requireAlphanumeric", "1", 0},
      {"requireAlphanumeric", "2", -50},
      {"requireAlphanumeric", "true", -50},
      {"minutesUntilFailedLoginReset", "5,15", 0},
      {"minutesUntilFailedLoginReset", "15", 0},
      {"minutesUntilFailedLoginReset", "5,", -50},
      {"minutesUntilFailedLoginReset", ",15", -50},
      {"minutesUntilFailedLoginReset", "5,15,1", -50},
      {"minutesUntilFailedLoginReset", "500,15", -50},
      {"maxInactivity", "5", -50},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkPasscodePolicyValue(c.key, c.value), c.expected) << c.key << "=" << c.value;
  }
  // A refused request writes nothing; a scope that is no GUID, or no account's, is refused too.
  EXPECT_EQ(setPasscodePolicy("minLength", "12\nminlen = 1", "", "P1"), -50);
  EXPECT_EQ(setPasscodePolicy("minLength", "12", "../../etc", "P1"), -50);
  EXPECT_EQ(setPasscodePolicy("minLength", "12", "", "P1\nP2"), -50);
  // The form of this scope is right, so the request gets past the syntax check and fails at the
  // account lookup, hence the different number.
  EXPECT_EQ(setPasscodePolicy("minLength", "12", "ABCDEF01-0000-0000-0000-000000000000", "P1"),
            -43);
  // Not even the drop-in folder may exist: the request has to be checked in full before the first
  // file or record is touched.
  EXPECT_FALSE(exists("etc/security/pwquality.conf.d"));
  EXPECT_FALSE(fs::exists(root_.storeFolder() / kPasscodePoliciesFile));
}

TEST_F(PasscodePolicyRoutineTest, UserPolicyChangesOnlyThatAccount) {
  // The GUID follows from bob's uid in kPasswd, so the routine can find his shadow line from the
  // scope alone.
  const std::string bob = platform::derivedUserGUID(1001);
  ASSERT_EQ(setPasscodePolicy("maxPINAgeInDays", "30", bob, "U1"), 0);
  ASSERT_EQ(setPasscodePolicy("changeAtNextAuth", "1", bob, "U1"), 0);
  ASSERT_EQ(setPasscodePolicy("minLength", "9", bob, "U1"), 0);
  // Two of the three keys have a place in the shadow line: the maximum age becomes 30, and the day
  // of the last change becomes 0, which makes the system ask for a new password at the next login.
  EXPECT_EQ(file("etc/shadow"),
            "root:$y$j9T$abc:19000:0:99999:7:::\n"
            "daemon:*:19000:0:99999:7:::\n"
            "alice:$y$j9T$def:19100:0:99999:7:::\n"
            "bob:$y$j9T$ghi:0:0:30:7:::\n");
  auto record =
      platform::userDirectory().userWithGeneratedUID(bob, platform::DirectoryScope::Local);
  ASSERT_TRUE(record && *record);
  // The pwquality file holds for the whole machine, so a single user's minLength is kept as an
  // attribute of the account record. The age and the forced change are not repeated there, as the
  // shadow line already carries them.
  EXPECT_EQ((*record)->values(kManagedPasscodePolicyAttribute),
            platform::AttributeValues{plist::Value("minLength=9")});
  // The device's policy files stay as they were.
  EXPECT_FALSE(exists("etc/security/pwquality.conf.d/quorbis.conf"));
  EXPECT_EQ(file("etc/login.defs"), kLoginDefs);

  // The device's age does not override the user's own.
  ASSERT_EQ(setPasscodePolicy("maxPINAgeInDays", "60", "", "D1"), 0);
  // With a device age of 60, alice, who has no policy of her own, gets 60 while bob stays at 30.
  EXPECT_NE(file("etc/shadow").find("alice:$y$j9T$def:19100:0:60:"), std::string::npos);
  EXPECT_NE(file("etc/shadow").find("bob:$y$j9T$ghi:0:0:30:"), std::string::npos);
  ASSERT_EQ(setPasscodePolicy("maxPINAgeInDays", "", "", "D1"), 0);

  removeAll(bob);
  // Bob's line returns to day 19200 and an empty age, although a device policy came and went in
  // between. The values to restore must therefore be those from before the first policy.
  EXPECT_EQ(file("etc/shadow"), kShadow);
  record = platform::userDirectory().userWithGeneratedUID(bob, platform::DirectoryScope::Local);
  ASSERT_TRUE(record && *record);
  EXPECT_TRUE((*record)->values(kManagedPasscodePolicyAttribute).empty());
}

TEST_F(PasscodePolicyRoutineTest, APasswordChangedSinceStaysChanged) {
  const std::string bob = platform::derivedUserGUID(1001);
  ASSERT_EQ(setPasscodePolicy("changeAtNextAuth", "1", bob, "U1"), 0);
  // Bob changes his password: the day of the change is no longer 0.
  std::string shadow = file("etc/shadow");
  // The 17 characters replaced are "bob:$y$j9T$ghi:0:", that is the name, the old hash and the
  // forced day 0. They become a new hash with day 19300, as a password change would leave them.
  shadow.replace(shadow.find("bob:$y$j9T$ghi:0:"), 17, "bob:$y$j9T$new:19300:");
  qb::testing::writeFile(root_ / "etc/shadow", shadow);
  ASSERT_EQ(setPasscodePolicy("changeAtNextAuth", "1", bob, "U2"), 0);
  ASSERT_EQ(setPasscodePolicy("changeAtNextAuth", "", bob, "U2"), 0);
  // The day must be 19300 at the end: neither the 0 of the policy nor the 19200 from before it,
  // since putting either back would undo what bob did himself.
  EXPECT_NE(file("etc/shadow").find("bob:$y$j9T$new:19300:0::7:::"), std::string::npos);
}

TEST_F(PasscodePolicyRoutineTest, TheSwitchLeavesOnlyTheRecord) {
  fs::create_directories(root_ / "etc/quorbis");
  // While the switch says "off" a request still answers 0 and is recorded, but the system files
  // are not written.
  qb::testing::writeFile(root_ / "etc/quorbis/passcode-policy", "off\n");
  fs::permissions(root_ / "etc/quorbis/passcode-policy",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  ASSERT_EQ(setPasscodePolicy("minLength", "12", "", "P1"), 0);
  EXPECT_FALSE(exists("etc/security/pwquality.conf.d/quorbis.conf"));
  EXPECT_NE(read(root_.storeFolder() / kPasscodePoliciesFile).find("minLength"), std::string::npos);
  // A switch anyone may write does not count.
  fs::permissions(root_ / "etc/quorbis/passcode-policy", fs::perms::others_write,
                  fs::perm_options::add);
  // The request concerns pinHistory, yet the drop-in that appears comes from minLength, recorded
  // while the switch was on "off". A request applies the whole recorded policy, and the switch is
  // consulted anew each time.
  ASSERT_EQ(setPasscodePolicy("pinHistory", "2", "", "P1"), 0);
  EXPECT_TRUE(exists("etc/security/pwquality.conf.d/quorbis.conf"));
}

TEST_F(PasscodePolicyRoutineTest, OnlyTheSuperUserIsServed) {
  RoutineTable table;
  installPasscodePolicyRoutine(table);
  RoutineRequest request;
  request.routine = agent::kRoutineSetPasscodePolicy;
  // The arguments stand in the order of setPasscodePolicy: key, value, scope and payload
  // identifier.
  request.arguments = {std::string("minLength"), std::string("8"), std::string(""),
                       std::string("P1")};
  Caller user;
  user.uid = 1000;
  user.userGuid = platform::derivedUserGUID(1000);
  const RoutineReply refused = table.dispatch(user, request);
  EXPECT_TRUE(refused.errorForm);
  // A refusal comes back in the error form with the code in returnCode, while a served request has
  // its status in values[0]. The drop-in must still be missing after the refusal.
  EXPECT_EQ(refused.returnCode, kStatusNotPermitted);
  EXPECT_FALSE(exists("etc/security/pwquality.conf.d/quorbis.conf"));
  Caller root;
  root.uid = 0;
  const RoutineReply served = table.dispatch(root, request);
  EXPECT_FALSE(served.errorForm);
  EXPECT_EQ(served.values[0], 0);
  EXPECT_EQ(
      file("etc/security/pwquality.conf.d/quorbis.conf").find("minlen = 8") != std::string::npos,
      true);
}

// The agent killed while it applies the policy leaves every file whole: the old one or the new.
TEST_F(PasscodePolicyRoutineTest, AKilledAgentLeavesOldOrNewFiles) {
  // Captures the exact text that the file has under the policy, to compare with what a killed
  // agent leaves. The lambda uses EXPECT because ASSERT cannot be used in a function that returns
  // a value.
  const std::string dropIn8 = [&] {
    EXPECT_EQ(setPasscodePolicy("minLength", "8", "", "P1"), 0);
    return file("etc/security/pwquality.conf.d/quorbis.conf");
  }();
  const std::string shadow90 = [&] {
    EXPECT_EQ(setPasscodePolicy("maxPINAgeInDays", "90", "", "P1"), 0);
    return file("etc/shadow");
  }();
  // Back to the administrator's own files before the agent starts, so that kShadow and kLoginDefs
  // are the "old" state in each comparison below.
  ASSERT_EQ(setPasscodePolicy("minLength", "", "", "P1"), 0);
  ASSERT_EQ(setPasscodePolicy("maxPINAgeInDays", "", "", "P1"), 0);

  testing::AgentProcess agent(root_.path());
  for (int round = 0; round < 4; ++round) {
    ASSERT_TRUE(agent.start());
    ASSERT_TRUE(agent.waitUntilServing());
    // The pipe lets the client report that it is under way, so the kill falls among running
    // requests and not before the first one.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t client = ::fork();
    if (client == 0) {
      ::close(ready[0]);
      const std::uint32_t port = testing::agentPort();
      // Switches both settings on and off without end: even rounds set 8 and 90, odd rounds remove
      // them. The child never leaves this loop by itself; the parent kills it.
      for (int i = 0;; ++i) {
        const bool on = i % 2 == 0;
        std::int32_t status = 0;
        zevUsr_setpasscodepolicy(port, "minLength", on ? "8" : "", "", "P1", &status);
        zevUsr_setpasscodepolicy(port, "maxPINAgeInDays", on ? "90" : "", "", "P1", &status);
        // By now four rounds have gone through, so the files have been written and restored twice.
        // The odd cast only quiets the warning about an unused result.
        if (i == 3) (void)!::write(ready[1], "r", 1);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the client reports. The parent has closed its own writing end, so a client that
    // died early gives 0 here and fails the test instead of hanging it.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    // SIGKILL cannot be caught, so the agent gets no chance to tidy up. It dies before the client
    // does, while requests are still coming in.
    agent.stop(SIGKILL);
    ::kill(client, SIGKILL);
    ::waitpid(client, nullptr, 0);
    // No file is a valid old state for the drop-in, as it does not exist without a policy; an
    // empty string stands for that.
    const std::string dropIn = exists("etc/security/pwquality.conf.d/quorbis.conf")
                                   ? file("etc/security/pwquality.conf.d/quorbis.conf")
                                   : std::string();
    EXPECT_TRUE(dropIn.empty() || dropIn == dropIn8) << dropIn;
    const std::string shadow = file("etc/shadow");
    // A mix, such as alice at 90 and bob still without an age, matches neither text and fails.
    EXPECT_TRUE(shadow == kShadow || shadow == shadow90) << shadow;
    const std::string defs = file("etc/login.defs");
    EXPECT_TRUE(defs == kLoginDefs || defs.find("PASS_MAX_DAYS\t90\n") != std::string::npos);
  }
  // The next agent finishes the job: the policy that was last recorded is applied whole.
  ASSERT_TRUE(agent.start());
  ASSERT_TRUE(agent.waitUntilServing());
  // Starts at -1, so the check for 0 below passes only if a call has stored a status.
  std::int32_t status = -1;
  ASSERT_EQ(zevUsr_setpasscodepolicy(testing::agentPort(), "minLength", "", "", "P1", &status), 0);
  ASSERT_EQ(
      zevUsr_setpasscodepolicy(testing::agentPort(), "maxPINAgeInDays", "", "", "P1", &status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(exists("etc/security/pwquality.conf.d/quorbis.conf"));
  // The originals must have survived the kills. Had a restarted agent taken a 90 left in the file
  // for the administrator's own value, the removal would put 90 back here.
  EXPECT_EQ(file("etc/shadow"), kShadow);
  EXPECT_EQ(file("etc/login.defs"), kLoginDefs);
}

}  // namespace
}  // namespace qb::agentd
