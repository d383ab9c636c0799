// The tools module as the library loads it, hosting the reference plug-ins and a test plug-in
// that makes host requests, with the real agent on a temporary root. The module is loaded once
// per process, so each case loads it in a child of its own.
#include <quorbis/foundation/JXErrorCodes.h>
#include <quorbis/plugins/ServiceConnection.h>

#include <fcntl.h>

#include <cstring>
#include <sstream>
#include <thread>

#include "ToolsHostFixture.h"
#include "platform/connection/ServiceEndpoint.h"
#include "support/ChildProcess.h"

namespace qb::tools::testing {
namespace {

// Payload types double as the names looked for in error texts: the last refusal in the
// cannot-be-started case must contain the preferences type.
constexpr const char* kPreferences = "com.zorvane.Kestrin.preferences";
constexpr const char* kRemovalPassword = "com.zorvane.profileRemovalPassword";

// Gives the domain, code and description of the error, then only the domain and code of its direct
// cause. Checks that care about the wording of the cause add reasonOf().
std::string describeError(const std::optional<JXError>& error) {
  if (!error) return "no error";
  std::ostringstream out;
  out << error->domain() << " " << error->code() << " " << error->localizedDescription();
  if (error->underlyingError()) {
    out << " <- " << error->underlyingError()->domain() << " " << error->underlyingError()->code();
  }
  return out.str();
}

// Why a plug-in could not be had, as the operation's error carries it.
std::string reasonOf(const std::optional<JXError>& error) {
  // With no error or no cause the text is empty, so a find() on it yields npos and the check fails
  // instead of dereferencing nothing.
  return error && error->underlyingError() ? error->underlyingError()->localizedDescription()
                                           : std::string();
}

// Gives one payload for the preferences plug-in, one for the removal-password plug-in and one that
// no descriptor claims. The defaults are valid, so a case can spoil one payload and know which
// plug-in must object.
Array threePayloads(Dictionary preferences, std::string password = "s3cret") {
  return Array{payload(kPreferences, "PREFS-1", {{"PayloadContent", std::move(preferences)}}),
               payload(kRemovalPassword, "RP-1", {{"RemovalPassword", std::move(password)}}),
               payload("com.example.nobody", "OTHER-1", {{"Key", 1}})};
}

// Every check of a child, collected: an empty text is success.
class Checks {
 public:
  // Does not stop the child when a condition fails, so later checks still run. Callers therefore
  // have to guard each dereference themselves, as in "handled != nullptr && ...". The text matters
  // because a test assertion failing inside a child would not be recorded in the parent.
  void expect(bool condition, const std::string& what) {
    if (!condition) failures_ += what + "\n";
  }
  std::string result() const { return failures_; }

 private:
  std::string failures_;
};

using ToolsModule = ToolsHost;

TEST_F(ToolsModule, StartsTheOwnersOnDemandAndLeavesUnownedPayloadsAlone) {
  // Both services must be down beforehand, or the pids checked at the end would not show that the
  // calls in the child started them.
  ASSERT_EQ(servicePid(kPreferencesService), 0);
  ASSERT_EQ(servicePid(kRemovalPasswordService), 0);
  const std::string failures = qb::testing::runInChild([]() -> std::string {
    Checks c;
    const ToolsInterface& tools = LoadZEVToolsInterface();
    c.expect(tools.loaded(), "module not loaded");
    // The settings of "com.example.empty" are an empty dictionary, which has to pass validation: a
    // domain without settings is still well formed.
    auto profile = makeProfile(
        "com.example.p", threePayloads(Dictionary{{"com.example.dock", Dictionary{{"size", 32}}},
                                                  {"com.example.empty", Dictionary{}}}));
    // Starts at a non-zero value so that the check for 0 shows that validation wrote the flags and
    // did not merely leave them alone.
    std::uint32_t flags = 7;
    std::optional<JXError> error;
    // Each outcome first: a message must describe the error its call left.
    const bool validated =
        tools.callPlugInsToValidateProfile(profile, "_computerlevel", &flags, &error);
    c.expect(validated, "validation: " + describeError(error));
    c.expect(flags == 0, "flags " + std::to_string(flags));

    std::optional<Dictionary> info;
    // The null argument is the existing profile, so this is a first installation and not a
    // replacement.
    const bool installed =
        tools.callPlugInsToInstallProfile(profile, "_computerlevel", nullptr, &info, &error);
    c.expect(installed, "install: " + describeError(error));
    // Only the removal password counts as handled: the preferences reach the user through the
    // agent's recomposition, and no plug-in owns the third payload.
    const Array* handled = info ? info->getArray("QBPluginsInfo_DomainsHandledByPlugin") : nullptr;
    // In spite of the key's name, the array holds payload UUIDs. Comparing the whole array also
    // catches an extra entry, such as PREFS-1 or OTHER-1 being counted as handled.
    c.expect(handled != nullptr && *handled == Array{"RP-1"}, "handled payloads");
    c.expect(info && info->getDictionary("QBPlugInsInfo_Actions") != nullptr, "actions");

    // The removal is expected to report the same array as the install, so a leftover result would
    // hide a removal that reports nothing.
    info.reset();
    // The UUIDs are given in lower case while the profile has them in upper case. Matching must
    // ignore case, and the result must carry the profile's own spelling, "RP-1". Naming the
    // unowned "other-1" must not fail the removal.
    const bool removed = tools.callPlugInsToRemovePayloadsWithUUIDs(
        {"rp-1", "prefs-1", "other-1"}, profile, "_computerlevel", &info, &error);
    c.expect(removed, "removal: " + describeError(error));
    handled = info ? info->getArray("QBPluginsInfo_DomainsHandledByPlugin") : nullptr;
    c.expect(handled != nullptr && *handled == Array{"RP-1"}, "removed payloads");
    return c.result();
  });
  EXPECT_EQ(failures, "");
  EXPECT_GT(servicePid(kPreferencesService), 0);
  EXPECT_GT(servicePid(kRemovalPasswordService), 0);
}

// Each case breaks one payload and expects the owning plug-in's refusal to cross the service
// connection intact: the same domain and code for all cases, with a reason that tells them apart.
TEST_F(ToolsModule, APluginRefusalComesBackWithItsDomainCodeAndReason) {
  struct Case {
    const char* name;
    Array payloads;
    std::string reason;  // in the error's description
  };
  // The first three cases are refused over preferences, the last two over the password. The
  // reasons name a payload by its identifier, which is "com.example." followed by the UUID given
  // here, so PREFS-1 appears as "com.example.PREFS-1". In the first case "com.example.good" is
  // acceptable and only the number 3 under "com.example.bad" is at fault, so the reason must pick
  // out the second domain.
  const Case cases[] = {
      {"DomainNotADictionary",
       threePayloads(Dictionary{{"com.example.good", Dictionary{}}, {"com.example.bad", 3}}),
       "\"com.example.bad\" of payload \"com.example.PREFS-1\" is not a dictionary of settings"},
      {"NotADomainName", threePayloads(Dictionary{{"../../etc", Dictionary{}}}),
       "\"../../etc\" of payload \"com.example.PREFS-1\" is not a preference domain name"},
      {"NoContent", Array{payload(kPreferences, "PREFS-2", {{"PayloadContent", Array{}}})},
       "has no dictionary of preference domains"},
      {"EmptyPassword", threePayloads(Dictionary{}, ""), "has no password"},
      {"PasswordNotAString", Array{payload(kRemovalPassword, "RP-2", {{"RemovalPassword", 1234}})},
       "has no password"},
  };
  for (const Case& each : cases) {
    // The failure is reported by the parent's EXPECT_EQ, so the trace naming the case has to be
    // set up here and not in the child.
    SCOPED_TRACE(each.name);
    const std::string failures = qb::testing::runInChild([&]() -> std::string {
      Checks c;
      auto profile = makeProfile("com.example.refused", each.payloads);
      std::uint32_t flags = 0;
      std::optional<JXError> error;
      c.expect(!LoadZEVToolsInterface().callPlugInsToValidateProfile(profile, "_computerlevel",
                                                                     &flags, &error),
               "validated");
      c.expect(error && error->domain() == "ConfigProfilePluginDomain" && error->code() == -308,
               "error " + describeError(error));
      // Only part of the description is compared, which lets the shorter reasons match whatever
      // text surrounds them.
      c.expect(error && error->localizedDescription().find(each.reason) != std::string::npos,
               "reason: " + describeError(error));
      return c.result();
    });
    EXPECT_EQ(failures, "");
  }
}

// The plug-in makes its host requests while its payload is being installed and stores each outcome
// in the profile's user data. The child checks those outcomes, and the parent then checks the
// files the requests left on disk.
TEST_F(ToolsModule, HostRequestsReachTheAgentAndTheSecureSettingsLayout) {
  const std::string guid = "A1B2C3D4-0000-4000-8000-000000000001";
  // This is the one profile of the user that carries the hosting payload type, so the plug-in's
  // filtered query must count exactly 1.
  auto other = makeProfile("com.example.other", Array{payload("com.example.hosting", "H-OTHER")});
  other->setAssignedUserGUID(guid);
  ASSERT_EQ(MIG_InsertProfile(other.get(), "someone", guid), std::nullopt);
  // Stored for the computer and not for the user, so it must turn up in the device query and stay
  // out of the user query.
  auto device = makeProfile("com.example.device", Array{payload("com.example.x", "X-1")});
  ASSERT_EQ(MIG_InsertProfile(device.get(), "_computerlevel", "_computerlevel"), std::nullopt);

  const std::string failures = qb::testing::runInChild([&]() -> std::string {
    Checks c;
    // The Settings dictionary is what the plug-in hands back to the host to be written as secure
    // settings. Its nested array shows that structured values survive the trip to the plug-in,
    // back to the host and into the file.
    auto profile = makeProfile(
        "com.example.hosted",
        Array{payload("com.example.hosting", "H-1",
                      {{"Settings", Dictionary{{"Level", 3}, {"Names", Array{"a", "b"}}}}})});
    std::optional<Dictionary> info;
    std::optional<JXError> error;
    // The install runs for the user's GUID, not "_computerlevel". That GUID selects the user whose
    // profiles are queried and the directory that receives the user settings.
    c.expect(
        LoadZEVToolsInterface().callPlugInsToInstallProfile(profile, guid, nullptr, &info, &error),
        "install: " + describeError(error));
    // "(none)" marks an outcome that was not recorded or is not a string, which keeps it distinct
    // from a request that ran and failed.
    auto said = [&](const char* key) {
      auto value = profile->userDataForKey(key);
      return value && value->asString() ? *value->asString() : std::string("(none)");
    };
    // The plug-in ends each identifier with ";", so this exact text means one device profile and
    // no other. A second one would append "identifier;" and break the equality.
    c.expect(said("DeviceProfiles") == "ok com.example.device;",
             "device: " + said("DeviceProfiles"));
    c.expect(said("OtherUserProfiles") == "ok 1", "user: " + said("OtherUserProfiles"));
    c.expect(said("DeviceSettings") == "ok", "device settings: " + said("DeviceSettings"));
    c.expect(said("UserSettings") == "ok", "user settings: " + said("UserSettings"));
    // The plug-in's first private request has no "Request" key and must come back as an error. The
    // next check shows that a well-formed request through the same call succeeds.
    c.expect(said("PrivRequest") == "ConfigProfilePluginDomain -50",
             "priv: " + said("PrivRequest"));
    // The value 3 comes from the device settings written earlier in the same install, so this
    // covers writing and reading back together.
    c.expect(said("PrivRead") == "ok Level=3", "priv read: " + said("PrivRead"));
    const Dictionary* actions = info ? info->getDictionary("QBPlugInsInfo_Actions") : nullptr;
    c.expect(actions != nullptr && actions->find("HostingAction") != nullptr, "actions merged");
    return c.result();
  });
  EXPECT_EQ(failures, "");

  // Both files must equal the payload's Settings dictionary, with nothing added or lost.
  const Dictionary expected{{"Level", 3}, {"Names", Array{"a", "b"}}};
  // The plug-in writes the device domain as "com.example/secure"; the slash becomes an underscore
  // in the file name, so the domain cannot name a subdirectory. The user's domain has no slash and
  // keeps its name, under a directory named after the GUID.
  for (const fs::path& file :
       {root_ / "var/db/Quorbis/Settings/com.example_secure.plist",
        root_ / "var/db/Quorbis/Settings/User_Settings" / guid / "com.example.secure.plist"}) {
    SCOPED_TRACE(file.string());
    auto read = plist::read(qb::testing::readFile(file));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, Value(expected));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The files belong to root, and mode 0644 lets others read the settings but not change them.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}

TEST_F(ToolsModule, APluginThatDiesMidInstallFailsTheInstallAndIsStartedAgainAfterwards) {
  const std::string failures = qb::testing::runInChild([]() -> std::string {
    Checks c;
    const ToolsInterface& tools = LoadZEVToolsInterface();
    // The mere presence of the "Crash" key makes the plug-in abort before it replies; its value is
    // not looked at.
    auto crashing = makeProfile(
        "com.example.crash", Array{payload("com.example.hosting", "H-CRASH", {{"Crash", true}})});
    std::optional<Dictionary> info;
    std::optional<JXError> error;
    c.expect(!tools.callPlugInsToInstallProfile(crashing, "_computerlevel", nullptr, &info, &error),
             "install of a crashing plug-in succeeded");
    // The outer error says that the plug-in failed the operation, and its cause must say that the
    // connection was interrupted. Checking both keeps a crash distinct from a refusal, which has
    // its own code, and from a timeout.
    c.expect(error && error->domain() == "ConfigProfilePluginDomain" && error->code() == -319 &&
                 error->underlyingError() &&
                 error->underlyingError()->domain() == kQBServiceConnectionErrorDomain &&
                 error->underlyingError()->code() == kQBServiceConnectionInterrupted,
             "error " + describeError(error));
    // The info is filled in even though the install failed. The array must be present and empty,
    // so a caller can tell that no payload was handled.
    const Array* handled = info ? info->getArray("QBPluginsInfo_DomainsHandledByPlugin") : nullptr;
    c.expect(handled != nullptr && handled->empty(), "a crashed install counts as handled");

    // The back-out's removal starts the service again.
    error.reset();
    const bool removedAgain = tools.callPlugInsToRemovePayloadsWithUUIDs(
        {"H-CRASH"}, crashing, "_computerlevel", nullptr, &error);
    c.expect(removedAgain, "removal after the crash: " + describeError(error));
    // Success alone would not show that the plug-in ran. This mark is set by the plug-in's own
    // removal code, in the restarted process.
    auto removed = crashing->userDataForKey("HostingRemoved");
    c.expect(removed && *removed == Value("removed"), "the removal did not reach the plug-in");
    return c.result();
  });
  EXPECT_EQ(failures, "");
}

// A service that is going away (a plug-in that crashed, while the kernel takes it down) still
// holds its name and takes a connection, then drops it unanswered. The host starts the plug-in
// anew instead of failing the operation.
TEST_F(ToolsModule, AServiceThatGoesAwayAsItIsReachedIsStartedAnew) {
  const std::string failures = qb::testing::runInChild([]() -> std::string {
    Checks c;
    // The child itself plays the dying service: it takes the service's listening name and the lock
    // that goes with it before the host tries to connect.
    auto dying = platform::connection::listenOn(
        kHostingService, platform::connection::ServiceNamespace::systemNamespace());
    if (!dying) return "cannot listen: " + dying.error().message();
    // Blocking, so that the one connection the host makes is taken and dropped unanswered.
    ::fcntl(dying->listener.get(), F_SETFL, 0);
    // A separate thread is needed because the removal below blocks the main thread while its
    // connection is taken and dropped.
    std::thread dropper([&] {
      auto accepted = platform::connection::acceptConnection(dying->listener.get());
      if (accepted) accepted->reset();
      // Then it is gone, with its hold on the name, as the kernel takes a process down.
      dying->listener.reset();
      dying->lock.reset();
    });
    const ToolsInterface& tools = LoadZEVToolsInterface();
    auto profile = makeProfile("com.example.anew", Array{payload("com.example.hosting", "H-ANEW")});
    std::optional<JXError> error;
    const bool removed = tools.callPlugInsToRemovePayloadsWithUUIDs(
        {"H-ANEW"}, profile, "_computerlevel", nullptr, &error);
    // Joined before any check: the thread refers to local variables, and destroying a thread that
    // is still joinable would end the process.
    dropper.join();
    c.expect(removed, "removal: " + describeError(error));
    auto mark = profile->userDataForKey("HostingRemoved");
    c.expect(mark && *mark == Value("removed"), "the removal did not reach the plug-in");
    return c.result();
  });
  EXPECT_EQ(failures, "");
}

TEST_F(ToolsModule, AServiceThatNeverListensEndsInATimeoutNotAHang) {
  // The program sleeps for 2 seconds but has only 0.3 seconds to start listening. It is still
  // alive when the time runs out, so the failure has to be a timeout and not an early exit.
  describe("silent.plist", "com.example.silent", "/usr/bin/sleep", {"2"}, {"com.example.silent"},
           0.3);
  const std::string failures = qb::testing::runInChild([]() -> std::string {
    Checks c;
    // Two payloads share the unavailable service, so the check on the error's parameters can show
    // which one is blamed.
    auto profile = makeProfile("com.example.silent", Array{payload("com.example.silent", "S-1"),
                                                           payload("com.example.silent", "S-2")});
    std::uint32_t flags = 0;
    std::optional<JXError> error;
    c.expect(!LoadZEVToolsInterface().callPlugInsToValidateProfile(profile, "_computerlevel",
                                                                   &flags, &error),
             "validated without its plug-in");
    c.expect(error && error->code() == -319 && error->underlyingError() &&
                 error->underlyingError()->code() == kQBServiceConnectionTimedOut &&
                 reasonOf(error).find("com.example.silent") != std::string::npos,
             "error " + describeError(error));
    // The first description parameter is the identifier of the payload at which validation
    // stopped: S-1, the first in the profile, and not S-2.
    const Array* parameters = error ? error->userInfo().getArray("descriptionParameters") : nullptr;
    c.expect(parameters != nullptr && !parameters->empty() &&
                 (*parameters)[0] == Value("com.example.S-1"),
             "the payload is not named: " + describeError(error));
    return c.result();
  });
  EXPECT_EQ(failures, "");
}

// A service that cannot be had is named in the error, with the reason: its program ended before
// it listened, or this caller may not start it.
TEST_F(ToolsModule, AServiceThatCannotBeStartedIsNamedWithTheReason) {
  // The shell exits at once without listening, although the service is allowed 5 seconds. The
  // large gap lets the elapsed time show how the failure was noticed.
  describe("quitter.plist", "com.example.quitter", "/bin/sh", {"-c", "exit 7"},
           {"com.example.quitter"}, 5.0);
  const std::string failures = qb::testing::runInChild([]() -> std::string {
    Checks c;
    const ToolsInterface& tools = LoadZEVToolsInterface();
    auto quitting = makeProfile("com.example.quits", Array{payload("com.example.quitter", "Q-1")});
    std::optional<Dictionary> info;
    std::optional<JXError> error;
    // A steady clock is used so that a change of the system time cannot distort the measured
    // interval.
    const auto began = std::chrono::steady_clock::now();
    c.expect(!tools.callPlugInsToInstallProfile(quitting, "_computerlevel", nullptr, &info, &error),
             "installed without its plug-in");
    const std::string text = reasonOf(error);
    c.expect(error && error->code() == -319 &&
                 text.find("com.example.quitter") != std::string::npos &&
                 text.find("/bin/sh exited") != std::string::npos &&
                 text.find("before it listened") != std::string::npos,
             "error " + describeError(error) + ": " + text);
    // It is known at once, not after the five seconds the service had to listen.
    c.expect(std::chrono::steady_clock::now() - began < std::chrono::seconds(5),
             "the end of the program was only found by the timeout");

    // An ordinary caller meets a service that is not running: it may not start it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return "cannot become nobody";
    // From here on the child has no root rights and cannot regain them, so whatever needs root
    // must come earlier. The group is changed before the user because that step needs root itself.
    // The parent keeps its own rights.
    auto preferences =
        makeProfile("com.example.user",
                    Array{payload(kPreferences, "PREFS-U", {{"PayloadContent", Dictionary{}}})});
    error.reset();
    c.expect(!tools.callPlugInsToRemovePayloadsWithUUIDs({"PREFS-U"}, preferences, "_computerlevel",
                                                         nullptr, &error),
             "removed by nobody without its plug-in");
    const std::string refused = reasonOf(error);
    // The cause must name the service and give the caller's lack of permission as the reason, so
    // it cannot be mistaken for the early exit tested above.
    c.expect(error && error->code() == -320 && refused.find(kPreferences) != std::string::npos &&
                 refused.find("not permitted for this caller") != std::string::npos,
             "error " + describeError(error) + ": " + refused);
    return c.result();
  });
  EXPECT_EQ(failures, "");
}

TEST_F(ToolsModule, ExpandsPayloadVariablesForTheProcessUser) {
  // The trailing newline is deliberate: the expansion must give "kestrel" without it.
  qb::testing::writeFile(root_ / "etc/hostname", "kestrel\n");
  const std::string failures = qb::testing::runInChild([]() -> std::string {
    Checks c;
    std::optional<JXError> error;
    // "$5" has no braces, so it is ordinary text and must come through unchanged. The short name
    // is "root" because the child runs as root.
    auto expanded = QB_ExpandPayloadVariables("${UserShortName}@${HostName} $5", &error);
    c.expect(expanded == std::optional<std::string>("root@kestrel $5"),
             "expanded: " + expanded.value_or("(none)"));
    // An unknown name makes the whole expansion fail with an error; it is neither left in place
    // nor replaced by empty text.
    c.expect(QB_ExpandPayloadVariables("${Nope}", &error) == std::nullopt, "unknown expanded");
    c.expect(error && error->code() == -50, "error " + describeError(error));
    return c.result();
  });
  EXPECT_EQ(failures, "");
}

}  // namespace
}  // namespace qb::tools::testing
