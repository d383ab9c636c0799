// Who may change a profile, the administrator authorization cached in the profile object, the
// change notification's user info and the recomposite request. The rules that depend on the
// caller run in a child process that gave up root.
#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/manager/QBProfileManager.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include "manager/ManagerFixtures.h"
#include "platform/authorization/AuthorizationBackend.h"
#include "platform/base/ScopedOverride.h"
#include "platform/log/SystemLog.h"
#include "support/ChildProcess.h"
#include "support/ScriptedAuthorization.h"

namespace qb::manager::testing {
namespace {

using qb::platform::LogCapture;
using qb::platform::PolicyAnswer;
using qb::testing::kUnprivilegedUid;
using qb::testing::runInChild;
using qb::testing::ScriptedAuthorizationBackend;

// Looked for with contains() in the captured log, so text around it does not matter. Each row of
// the table below says through guestLogged whether it must be there, and a row that expects no
// message fails if it shows up.
constexpr const char* kGuestMessage = "QBProfileManager.isUserAllowed guest user is not allowed";

// The marker is the guestAccount attribute holding one value. The attribute with an empty list
// would not mark the record, and these cases would then run as an ordinary user.
QBUserRecord guest() { return QBUserRecord("guest", 201, {{"guestAccount", {Value(true)}}}); }
QBUserRecord member() { return QBUserRecord("alice", 501); }

enum class Kind { User, Device, Mdm, MdmDevice };

// Device and MDM are two independent marks put on the same plain profile, and MdmDevice gets both.
// The assigned name "_computerlevel" makes it a device profile, and the user data value "MDM"
// under "ManagedSource" makes it an MDM one. That lets a row show which rule wins when both apply.
std::shared_ptr<QBProfile> profileOf(Kind kind) {
  auto profile = makeProfile("com.example.p", "PU");
  if (kind == Kind::Device || kind == Kind::MdmDevice)
    profile->setAssignedUserName("_computerlevel");
  if (kind == Kind::Mdm || kind == Kind::MdmDevice)
    profile->setUserData(Value("MDM"), "ManagedSource");
  return profile;
}

// Used in place of EXPECT macros inside runInChild, because a gtest failure recorded in the child
// process would not reach the parent's result. A passing check adds nothing, so the parent only
// has to compare the joined text with "" and prints the failed lines if there are any.
std::string expectThat(bool ok, const std::string& what) { return ok ? "" : what + "\n"; }

TEST(QBProfileManagerRights, TheSuperUserMayChangeAnythingWithoutBeingAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ScriptedAuthorizationBackend backend;  // denies everything
  qb::platform::ScopedOverride<qb::platform::AuthorizationBackend> scoped(backend);
  const auto manager = QBProfileManager::sharedProfileManager();
  const QBUserRecord g = guest();
  // Twelve calls run against one backend: four kinds, each with a guest, with no user and through
  // the authorization function directly. The counter is read once after the loop, so a single
  // request in any of them breaks the zero. A guest is let through here even for a plain user
  // profile, which shows that the super-user rule comes before the guest rule.
  for (Kind kind : {Kind::User, Kind::Device, Kind::Mdm, Kind::MdmDevice}) {
    auto profile = profileOf(kind);
    EXPECT_TRUE(manager->isUserAllowed(&g, *profile));
    EXPECT_TRUE(manager->isUserAllowed(nullptr, *profile));
    EXPECT_EQ(DoCachedAuthorization(profile.get(), "system.privilege.admin"), 0);
  }
  EXPECT_EQ(backend.checks(), 0);
}

// The answer is what the backend would give if asked. Rows that expect zero checks therefore use
// the answer opposite to the expected result: the guest rows set Granted and still expect a
// refusal, and the user and MDM rows set Denied and still expect success. A request that slipped
// through would also show in the count.
struct AllowedCase {
  const char* name;
  bool guestUser;
  bool nullUser;
  Kind kind;
  PolicyAnswer answer;
  bool allowed;
  int checks;  // requests that reached the policy service
  bool guestLogged;
};

// Rules in order: MDM-installed profiles are open to everyone; guests are refused before any
// dialog; a device profile needs the administrator right; anything else is allowed.
const AllowedCase kAllowedCases[] = {
    {"UserProfile", false, false, Kind::User, PolicyAnswer::Denied, true, 0, false},
    {"UserProfileForTheDevice", false, true, Kind::User, PolicyAnswer::Denied, true, 0, false},
    {"GuestRefused", true, false, Kind::User, PolicyAnswer::Granted, false, 0, true},
    {"GuestRefusedADeviceProfileWithoutADialog", true, false, Kind::Device, PolicyAnswer::Granted,
     false, 0, true},
    {"GuestMayChangeAnMdmProfile", true, false, Kind::Mdm, PolicyAnswer::Denied, true, 0, false},
    {"MdmDeviceProfileNeedsNoRight", false, false, Kind::MdmDevice, PolicyAnswer::Denied, true, 0,
     false},
    {"DeviceProfileGranted", false, false, Kind::Device, PolicyAnswer::Granted, true, 1, false},
    {"DeviceProfileNullUserGranted", false, true, Kind::Device, PolicyAnswer::Granted, true, 1,
     false},
    // A refusal is asked once more with a fresh handle, in case the cached one had gone stale.
    {"DeviceProfileDenied", false, false, Kind::Device, PolicyAnswer::Denied, false, 2, false},
    {"DeviceProfileCancelled", false, false, Kind::Device, PolicyAnswer::Canceled, false, 1, false},
};

class QBProfileManagerRightsAsUser : public ::testing::TestWithParam<AllowedCase> {};

TEST_P(QBProfileManagerRightsAsUser, FollowsTheGuestMdmAndDeviceRules) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  const AllowedCase c = GetParam();
  const std::string failures = runInChild(
      [&] {
        // The backend and its override are made inside the child, so the counters start at zero
        // for the row and the results are read in the process that filled them. The fallback
        // answers every request, since no script is set.
        ScriptedAuthorizationBackend backend;
        backend.setFallback(c.answer);
        qb::platform::ScopedOverride<qb::platform::AuthorizationBackend> scoped(backend);
        LogCapture log;
        const QBUserRecord user = c.guestUser ? guest() : member();
        auto profile = profileOf(c.kind);
        const bool allowed = QBProfileManager::sharedProfileManager()->isUserAllowed(
            c.nullUser ? nullptr : &user, *profile);
        std::string out;
        out += expectThat(allowed == c.allowed, "allowed = " + std::to_string(allowed));
        out += expectThat(backend.checks() == c.checks,
                          "policy checks = " + std::to_string(backend.checks()));
        out += expectThat(log.contains(kGuestMessage) == c.guestLogged, "guest message");
        // The list of rights is empty when nothing was asked, so front() may only be called when
        // the row expects a request. The handle is looked for after refusals too: the denied and
        // cancelled rows have checks of 2 and 1 and must leave one in the profile.
        if (c.checks > 0) {
          out += expectThat(backend.rightsAsked().front() == "system.privilege.admin", "right");
          out += expectThat(profile->authorizationRef() != nullptr, "no handle cached");
        }
        return out;
      },
      kUnprivilegedUid);
  EXPECT_EQ(failures, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, QBProfileManagerRightsAsUser, ::testing::ValuesIn(kAllowedCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The cache belongs to the profile object and not to the process. Two calls on one profile give
// one prompt, and a second profile of the same kind brings the total to two, although the first
// grant is still held by the other object.
TEST(DoCachedAuthorization, AGrantIsReusedOnTheSameProfileAndAskedAgainOnAFreshOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  const std::string failures = runInChild(
      [] {
        ScriptedAuthorizationBackend backend;
        backend.setFallback(PolicyAnswer::Granted);
        qb::platform::ScopedOverride<qb::platform::AuthorizationBackend> scoped(backend);
        std::string out;
        auto profile = profileOf(Kind::Device);
        out +=
            expectThat(DoCachedAuthorization(profile.get(), "system.privilege.admin") == 0, "1st");
        // Kept to compare the handle itself after the second call. A zero status alone would also
        // come from a new handle, because the fallback grants every request.
        const AuthorizationRef cached = profile->authorizationRef();
        out += expectThat(cached != nullptr, "no handle cached");
        out +=
            expectThat(DoCachedAuthorization(profile.get(), "system.privilege.admin") == 0, "2nd");
        out += expectThat(profile->authorizationRef() == cached, "the handle was replaced");
        out += expectThat(backend.prompts() == 1, "second dialog on the same profile");

        auto fresh = profileOf(Kind::Device);
        out += expectThat(DoCachedAuthorization(fresh.get(), "system.privilege.admin") == 0, "new");
        out += expectThat(backend.prompts() == 2, "a fresh profile did not ask");
        return out;
      },
      kUnprivilegedUid);
  EXPECT_EQ(failures, "");
}

TEST(DoCachedAuthorization, StatusesAsTheCallersSeeThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  // The script lists the answers in the order they are given. A cancellation ends the matter at
  // once, so {Canceled} gives -128 after one check, while a failure or denial is followed by one
  // more try: {Failed, Granted} ends in 0 after two. When both tries fail, the status returned
  // matches the kind of answer.
  struct Case {
    const char* name;
    std::vector<PolicyAnswer> script;
    int status;
    int checks;
  };
  const Case cases[] = {
      {"cancelled", {PolicyAnswer::Canceled}, -128, 1},
      {"denied twice",
       {PolicyAnswer::Denied, PolicyAnswer::Denied},
       kQBAuthorizationStatusDenied,
       2},
      {"cancelled on the second try", {PolicyAnswer::Failed, PolicyAnswer::Canceled}, -128, 2},
      {"granted on the second try", {PolicyAnswer::Failed, PolicyAnswer::Granted}, 0, 2},
      {"service failing",
       {PolicyAnswer::Failed, PolicyAnswer::Failed},
       kQBAuthorizationStatusInternal,
       2},
      {"nobody to ask",
       {PolicyAnswer::InteractionRequired, PolicyAnswer::InteractionRequired},
       kQBAuthorizationStatusInteractionNotAllowed,
       2},
  };
  const std::string failures = runInChild(
      [&] {
        std::string out;
        for (const Case& c : cases) {
          // Each row gets its own backend and its own profile. A handle or a count left over from
          // the row before would change how many requests this one makes.
          ScriptedAuthorizationBackend backend;
          backend.script(c.script);
          backend.setFallback(PolicyAnswer::Granted);  // a third ask would succeed
          qb::platform::ScopedOverride<qb::platform::AuthorizationBackend> scoped(backend);
          auto profile = profileOf(Kind::Device);
          const int status = DoCachedAuthorization(profile.get(), "system.privilege.admin");
          out += expectThat(status == c.status,
                            std::string(c.name) + ": status " + std::to_string(status));
          out += expectThat(backend.checks() == c.checks, std::string(c.name) + ": checks");
          // Holds for every row, including those that end in an error: the handle is kept in the
          // profile whatever the answer was.
          out += expectThat(profile->authorizationRef() != nullptr, std::string(c.name) + ": ref");
        }
        // A null profile has nowhere to keep a handle, so it gets a status of its own and is not
        // dereferenced.
        out += expectThat(DoCachedAuthorization(nullptr, "system.privilege.admin") ==
                              kQBAuthorizationStatusInvalidPointer,
                          "null profile");
        return out;
      },
      kUnprivilegedUid);
  EXPECT_EQ(failures, "");
}

TEST(QBProfileManagerUserInfo, TheSuperUserIsUidZeroWithoutAName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The empty type in the middle must vanish from ProfileTypes, and the other two must keep the
  // order of the payloads: "b" before "a", neither sorted nor padded.
  auto profile = makeProfile("com.example.p", "PU", {"com.example.b", "", "com.example.a"});
  const QBUserRecord user = member();
  const Dictionary expected{
      {"ProfileUUID", Value("PU")},
      {"ProfileUserUID", Value("0")},
      {"ProfileAction", Value("Install")},
      {"ProfileTypes", Value(Array{Value("com.example.b"), Value("com.example.a")})}};
  // Passing alice or nobody gives the same dictionary for the super-user. Her name and her uid 501
  // appear nowhere in it, and there is no ProfileUsername key at all.
  EXPECT_EQ(QBProfileManager::changeNotificationUserInfo(*profile, &user, "Install"), expected);
  EXPECT_EQ(QBProfileManager::changeNotificationUserInfo(*profile, nullptr, "Install"), expected);
}

TEST(QBProfileManagerUserInfo, AnOrdinaryCallerGivesItsRealUidAndTheUsersName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  const std::string failures = runInChild(
      [] {
        auto profile = makeProfile("com.example.p", "PU", {"com.example.a"});
        const QBUserRecord user = member();
        std::string out;
        const Dictionary withUser =
            QBProfileManager::changeNotificationUserInfo(*profile, &user, "Remove");
        // The two identity fields have different sources. ProfileUserUID is the uid the child runs
        // under, as decimal text, and not the 501 in the record, while ProfileUsername comes from
        // the record passed in.
        const Dictionary expected{{"ProfileUUID", Value("PU")},
                                  {"ProfileUserUID", Value("65534")},
                                  {"ProfileUsername", Value("alice")},
                                  {"ProfileAction", Value("Remove")},
                                  {"ProfileTypes", Value(Array{Value("com.example.a")})}};
        out += expectThat(withUser == expected, "with a user");
        // Without a record only the name goes missing. The uid stays, because it describes the
        // process and not the profile's user.
        Dictionary device = expected;
        device.erase("ProfileUsername");
        out += expectThat(
            QBProfileManager::changeNotificationUserInfo(*profile, nullptr, "Remove") == device,
            "for the device");
        return out;
      },
      kUnprivilegedUid);
  EXPECT_EQ(failures, "");
}

using QBProfileManagerRecomposite = ScriptedStore;

TEST_F(QBProfileManagerRecomposite, UpdatesTheFlagFileThenAsksWithTheAtLoginFlagOfTheMode) {
  // The loop starts by stopping an agent, so there has to be one before the first round.
  startAgent([](std::int32_t, const Dictionary&) { return std::pair{Dictionary{}, 0}; });
  const Dictionary info{{"ProfileAction", Value("Install")}};
  struct Case {
    std::uint64_t mode;
    std::int32_t atLogin;
  };
  // The last value separates a comparison of the whole mode from one of its low half: 0x100000001
  // cut to 32 bits is 1, yet the flag must be 0. In the same way 2 shows that a mode which is
  // merely not zero does not set it.
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 0}, Case{0x100000001, 0}}) {
    SCOPED_TRACE(c.mode);
    // A new agent per mode starts with an empty request list, so the exact count of two and the
    // fixed positions below hold for each round.
    agent_->stop();
    startAgent([](std::int32_t, const Dictionary&) { return std::pair{Dictionary{}, 0}; });
    QBProfileManager::setMode(c.mode);
    LogCapture log;
    manager_->recompositeKestrin("alice", "PU", 501, &info);
    EXPECT_TRUE(log.contains("QBProfileManager.recompositeKestrin done"));
    const auto requests = agent_->requests();
    // An assertion and not an expectation, because the lines after it index into the list. The
    // order matters as well: the flag file is updated before the recomposite request goes out.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].id, agent::kRoutineUpdateProfilesFlagFile);
    EXPECT_EQ(requests[1].id, agent::kRoutineRecompositeProfileWithInfo);
    EXPECT_EQ(requests[1].integer(0), 501);
    EXPECT_EQ(requests[1].string(1), "alice");
    EXPECT_EQ(requests[1].string(2), "PU");
    EXPECT_EQ(requests[1].integer(3), c.atLogin);
    EXPECT_TRUE(requests[1].buffers[0].empty());  // no authorization travels
    // The info dictionary travels as a property list in the second buffer, so it is decoded before
    // it is compared. Both assertions guard the dereferences that follow.
    const auto sent = qb::plist::read(requests[1].buffers[1]);
    ASSERT_TRUE(sent.has_value());
    ASSERT_NE(sent->asDictionary(), nullptr);
    EXPECT_EQ(*sent->asDictionary(), info);
  }
  // The mode is process-wide and the last round leaves 0x100000001 behind. Tests that run later in
  // the same process expect to find 0.
  QBProfileManager::setMode(0);
}

}  // namespace
}  // namespace qb::manager::testing
