// The real agent on a temporary root: start and stop, one agent per root, the store commands over
// the channel, the rights of a caller that is not the super-user (a child dropped to "nobody"),
// and requests that cannot be used.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/foundation/StorePaths.h>

#include <filesystem>
#include <string>
#include <vector>

#include "AgentdHarness.h"
#include "agent/AgentProtocol.h"
#include "agent/AgentRoutines.h"
#include "agent/StoreCommands.h"
#include "agentd/ServerCaller.h"
#include "agentd/ServerIdentity.h"
#include "agentd/ServerMain.h"
#include "agentd/StoreCommands.h"
#include "platform/channel/Channel.h"
#include "platform/registry/ServiceRegistry.h"

namespace qb::agentd {
namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;
using namespace testing;  // NOLINT: the harness

// Gives each test its own agent process on its own root. Needs the super-user, and the tests talk
// to the agent through port_.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT in SetUp keeps the test body from running, so the tests may rely
    // on port_ being valid.
    if (::geteuid() != 0) GTEST_SKIP() << "the agent runs as the super-user";
    ASSERT_TRUE(agent_.start());
    ASSERT_TRUE(agent_.waitUntilServing());
    // This process must be pointed at the same root before agentPort() looks for the agent; a port
    // of 0 means none was found.
    useRoot(root_.path());
    port_ = agentPort();
    ASSERT_NE(port_, 0u);
  }

  // Device records are asked for explicitly, so that the list covers them too. The UUIDs keep the
  // order of the answer, which the comparison with an earlier list relies on.
  std::vector<std::string> uuidsOfEverything() {
    StoreAnswer all = storeCommand(port_, kCommandAllRecords, 0, {{"wantcomputerprofiles", true}});
    std::vector<std::string> out;
    for (const Value& v : profilesOf(all)) {
      out.push_back(*v.asDictionary()->getString("PayloadUUID"));
    }
    return out;
  }

  // root_ must stay before agent_: the agent's initializer reads its path, and reverse destruction
  // removes the agent object before the root.
  TempRoot root_;
  AgentProcess agent_{root_.path()};
  std::uint32_t port_ = 0;
};

TEST_F(AgentTest, StoreCommandsOverTheChannel) {
  const std::string guid = "A11CE000-0000-0000-0000-000000000001";
  StoreAnswer inserted = storeCommand(
      port_, kCommandInsert, 0,
      {{"profile", makeProfile("com.example.a", "U1")}, {"username", "alice"}, {"userguid", guid}});
  // `transport` tells whether the exchange itself worked and `status` is the agent's verdict, so
  // the first is settled before the second is read.
  ASSERT_EQ(inserted.transport, 0);
  EXPECT_EQ(inserted.status, 0);

  StoreAnswer listed = storeCommand(port_, kCommandRecordsForUser, 0, {{"userguid", guid}});
  ASSERT_EQ(listed.transport, 0);
  ASSERT_EQ(profilesOf(listed).size(), 1u);
  // The "username" of the insert request comes back in the record as "assignedUserName".
  EXPECT_EQ(*profilesOf(listed)[0].asDictionary()->getString("assignedUserName"), "alice");

  // The record goes back just as it was listed, to name what is to be deleted.
  StoreAnswer removed = storeCommand(port_, kCommandDeleteRecords, 0,
                                     {{"profilesarray", Array{profilesOf(listed)[0]}}});
  EXPECT_EQ(removed.status, 0);
  EXPECT_TRUE(uuidsOfEverything().empty());
}

TEST_F(AgentTest, TheRunningAgentServesTheFileSide) {
  // Hint flags, the profiles flag and a cache file, through the library's own wrappers.
  const std::string flag = QB_CloudConfigHasActivationRecordHintFlagFileLocation();
  MIG_CloudConfigSetFlag(flag.c_str());
  // Root and location are joined as text because the path operator / would drop the root when
  // given an absolute location.
  EXPECT_TRUE(std::filesystem::exists(root_.path().string() + flag));
  MIG_CloudConfigClearFlag(flag.c_str());
  EXPECT_FALSE(std::filesystem::exists(root_.path().string() + flag));

  // The update follows the store's content: with no profile the file is absent, and after the
  // insert below a second call makes it appear.
  ASSERT_EQ(zevUsr_updateprofilesflagfile(port_), 0);
  EXPECT_FALSE(std::filesystem::exists(root_.path().string() +
                                       QB_ProfilesAreInstalledHintFlagFileLocation()));
  StoreAnswer inserted = storeCommand(
      port_, kCommandInsert, 0,
      {{"profile", makeProfile("com.example.flag", "F1")}, {"username", "_computerlevel"},
       {"userguid", "_computerlevel"}});
  ASSERT_EQ(inserted.status, 0);
  ASSERT_EQ(zevUsr_updateprofilesflagfile(port_), 0);
  EXPECT_TRUE(std::filesystem::exists(root_.path().string() +
                                      QB_ProfilesAreInstalledHintFlagFileLocation()));
}

TEST_F(AgentTest, TheRunningAgentServesEveryRoutineOfTheTable) {
  // Routines of the table without a handler would answer "unimplemented" (RoutineTableTest);
  // the running agent has one for each.
  std::int32_t status = 0;
  std::int32_t has = 0;
  // Just the "unimplemented" answer is ruled out; any other result will do, since what counts here
  // is that a handler exists.
  EXPECT_NE(zevUsr_cloudconfigskipenroll(port_, &status), kStatusUnimplemented);
  EXPECT_NE(zevUsr_haskyprofiles(port_, "alice", &has, &status), kStatusUnimplemented);
  // A one-way routine gets no answer, and the connection goes on serving.
  EXPECT_EQ(zevUsr_cloudconfigneedsenroll(port_), 0);
  EXPECT_EQ(storeCommand(port_, kCommandAllRecords, 0, {}).transport, 0);
}

TEST_F(AgentTest, UnusableRequestsAreAnsweredAndTheAgentGoesOn) {
  namespace channel = platform::channel;
  // The messages are built by hand on a connection of their own, as malformed bodies are needed.
  // `found` holds that connection, so it must live as long as fd is used.
  platform::registry::LookupResult found = platform::registry::lookUp(
      agent::kAgentServiceName, platform::registry::LookupForm::Privileged);
  ASSERT_EQ(found.status, 0);
  const int fd = found.connection.get();

  struct Case {
    const char* name;
    std::int32_t id;
    std::vector<std::uint8_t> body;
  };
  // The last body stops after sixteen bytes, so no string data follows for the count it states.
  const std::vector<Case> cases = {
      {"unknown routine", 18030, {}},
      {"store command without its buffer", agent::kRoutinePersistentStoreCmd, {}},
      {"string count beyond the message",
       agent::kRoutineCloudConfigSetFlag,
       {'Q', 'B', 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    channel::OutgoingMessage message;
    message.id = c.id;
    message.reply = 1;
    message.body = c.body;
    ASSERT_EQ(channel::sendMessage(fd, message), 0);
    // Each answer is taken before the next message is sent, so a reply is matched to its own case.
    channel::ReceiveResult reply = channel::receivePacket(fd);
    ASSERT_EQ(reply.status, 0);
    ASSERT_FALSE(reply.peerGone);
    // Error replies have one fixed size. Checking it first also stops the test before a shorter
    // packet reaches readHeader.
    ASSERT_EQ(reply.packet.bytes.size(), agent::kErrorReplySize);
    const auto header = channel::readHeader(reply.packet.bytes);
    // Even an unknown routine is answered under its own number plus the offset, so 18030 gives
    // 18030 + kReplyIdOffset.
    EXPECT_EQ(header->id, c.id + agent::kReplyIdOffset);
  }
  // Bytes that are not a message at all end that connection only.
  const std::vector<std::uint8_t> junk = {1, 2, 3};
  channel::sendPacket(fd, junk);
  // This goes through port_ and not through fd, so it shows that the agent survived, whatever
  // became of the connection.
  EXPECT_EQ(storeCommand(port_, kCommandAllRecords, 0, {}).transport, 0);
}

// Every rule for a caller that is not the super-user, from a child dropped to "nobody": each
// refused request gets a non-zero status and leaves the store as it was.
TEST_F(AgentTest, AnOrdinaryUserMayTouchOnlyItsOwnRecords) {
  const std::string other = "B0B00000-0000-0000-0000-000000000002";
  ASSERT_EQ(storeCommand(port_, kCommandInsert, 0,
                         {{"profile", makeProfile("com.example.bobs", "B1")}, {"userguid", other}})
                .status,
            0);
  ASSERT_EQ(storeCommand(
                port_, kCommandInsert, 0,
                {{"profile", makeProfile("com.example.dev", "D1")}, {"userguid", "_computerlevel"}})
                .status,
            0);
  // Taken by the super-user after both inserts, so it holds B1 and D1 as the state that the
  // refused requests must leave alone.
  const std::vector<std::string> before = uuidsOfEverything();
  const std::filesystem::path root = root_.path();

  // A gtest failure recorded in a child process would not reach this one, so the child returns its
  // findings as text and an empty string means success.
  const std::string failure = inChild(
      [&]() -> std::string {
        useRoot(root);
        // The child's own GUID is derived from its uid, and the allowed insert further down files
        // its record under it.
        const std::optional<std::string> mine = userGuidForUid(::getuid());
        if (!mine) return "no GUID for nobody";
        const std::uint32_t port = agentPort();
        if (port == 0) return "agent not found by an ordinary lookup";
        std::string problems;
        // Collects instead of stopping, so one run names every rule that does not hold.
        auto expect = [&](const char* what, bool ok) {
          if (!ok) problems += std::string(what) + "; ";
        };

        // Refused.
        auto refused = [&](const char* what, std::int32_t command, std::int32_t selector,
                           const Dictionary& request) {
          // Both parts are required: a broken exchange must not pass for a refusal.
          StoreAnswer a = storeCommand(port, command, selector, request);
          expect(what, a.transport == 0 && a.status == kStatusNotPermitted);
        };
        // X1 and X2 are stored nowhere else, so either would show up in the final list if its
        // insert had gone through.
        refused("insert for another user", kCommandInsert, 0,
                {{"profile", makeProfile("x", "X1")}, {"userguid", other}});
        refused("insert for the device", kCommandInsert, 0,
                {{"profile", makeProfile("x", "X2")}, {"userguid", "_computerlevel"}});
        // Names B1 exactly as it was inserted above, so the refusal cannot come from the record
        // being absent.
        refused("delete another user's record", kCommandDeleteRecords, 0,
                {{"profilesarray", Array{Dictionary{{"PayloadIdentifier", "com.example.bobs"},
                                                    {"PayloadUUID", "B1"},
                                                    {"assignedUserGUID", other}}}}});
        refused("delete a device record", kCommandDeleteRecords, 0,
                {{"profilesarray", Array{Dictionary{{"PayloadIdentifier", "com.example.dev"},
                                                    {"PayloadUUID", "D1"},
                                                    {"assignedUserGUID", "_computerlevel"}}}}});
        refused("remove the store", kCommandRemoveStore, 0, {});
        refused("remove the provisioning store", kCommandRemoveStore, 1, {});
        refused("list another user", kCommandRecordsForUser, 0, {{"userguid", other}});
        refused("device user data", kCommandSetUserDictionary, 0,
                {{"userdict", Dictionary{}},
                 {"profileidentifier", "com.example.dev"},
                 {"userguid", "_computerlevel"}});

        std::int32_t status = 0;
        // For these wrappers the refusal is the return value itself; what they leave in `status`
        // is not looked at.
        expect("set a flag", zevUsr_cloudconfigsetflag(port, "/var/db/Quorbis/Settings/.x",
                                                       &status) == kStatusNotPermitted);
        expect("clear a flag", zevUsr_cloudconfigclearflag(port, "/var/db/Quorbis/Settings/.x",
                                                           &status) == kStatusNotPermitted);
        expect("write a cache", zevUsr_cachecldoudrecordinfo(port, {}, ".setupUser", &status) ==
                                    kStatusNotPermitted);
        expect("login-window settings", zevUsr_updatemanagedloginwindowdict(
                                            port, {}, "k", "", "", &status) == kStatusNotPermitted);
        expect("profiles flag file", zevUsr_updateprofilesflagfile(port) == kStatusNotPermitted);
        // The uid 0 is the super-user's, hence another account than the child's.
        expect("recompose another user",
               zevUsr_recompositeprofilewithinfo(port, {}, {}, 0, "root", "U", 0) ==
                   kStatusNotPermitted);
        // The dictionaries are empty, so the call may well fail for another reason; the test asks
        // only that the access rule lets the child's own uid pass.
        expect(
            "recompose oneself is not refused",
            zevUsr_recompositeprofilewithinfo(port, {}, {}, static_cast<std::int32_t>(::getuid()),
                                              "nobody", "U", 0) != kStatusNotPermitted);

        // Allowed: its own records, and reading the device's.
        StoreAnswer add =
            storeCommand(port, kCommandInsert, 0,
                         {{"profile", makeProfile("com.example.mine", "M1")}, {"userguid", *mine}});
        expect("insert its own", add.transport == 0 && add.status == 0);
        StoreAnswer all =
            storeCommand(port, kCommandAllRecords, 0, {{"wantcomputerprofiles", true}});
        std::vector<std::string> seen;
        for (const Value& v : profilesOf(all))
          seen.push_back(*v.asDictionary()->getString("PayloadUUID"));
        // The comparison covers order as well: M1 comes before D1 although D1 was stored first. B1
        // belongs to another user and must be missing.
        expect("sees its own and the device's only", seen == std::vector<std::string>{"M1", "D1"});
        return problems;
      },
      kNobody);
  EXPECT_EQ(failure, "");

  // The only change is the record the child filed under its own GUID.
  std::vector<std::string> expected = before;
  // The super-user's list, unlike the child's, has M1 at the end, after the records that were
  // there before.
  expected.push_back("M1");
  EXPECT_EQ(uuidsOfEverything(), expected);
}

TEST(AgentLifecycleTest, OneAgentPerRootCleanStopAndRestartAfterKill) {
  if (::geteuid() != 0) GTEST_SKIP() << "the agent runs as the super-user";
  TempRoot root;
  AgentProcess first(root.path());
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(first.waitUntilServing());

  AgentProcess second(root.path());
  ASSERT_TRUE(second.start());
  // Starting the process succeeds even here; that the root is taken shows only in the exit code.
  EXPECT_EQ(second.wait(), kExitAlreadyRunning);

  // The first agent has to be gone before the third starts, or the third would be turned away like
  // the second.
  EXPECT_EQ(first.stop(SIGTERM), kExitClean);

  // A killed agent leaves its lock behind in no form that stops the next one.
  AgentProcess third(root.path());
  ASSERT_TRUE(third.start());
  ASSERT_TRUE(third.waitUntilServing());
  // Death by a signal is reported as 128 plus its number, so SIGKILL, which is 9, gives 137.
  EXPECT_EQ(third.stop(SIGKILL), 128 + SIGKILL);
  AgentProcess fourth(root.path());
  ASSERT_TRUE(fourth.start());
  EXPECT_TRUE(fourth.waitUntilServing());
  EXPECT_EQ(fourth.stop(SIGTERM), kExitClean);
}

TEST(AgentLifecycleTest, RefusesAStoreFolderThatIsALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "the agent runs as the super-user";
  TempRoot root;
  const std::filesystem::path elsewhere = root.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  // The parent must exist before the link can be created in it; the store folder itself is left
  // out so that its name is free for the link.
  std::filesystem::create_directories(root.storeFolder().parent_path());
  std::filesystem::create_directory_symlink(elsewhere, root.storeFolder());
  AgentProcess agent(root.path());
  ASSERT_TRUE(agent.start());
  // The agent is expected to exit by itself, so the test waits for its end and not for it to
  // serve.
  EXPECT_EQ(agent.wait(), kExitFailed);
  // An empty target shows that nothing was written through the link before the agent gave up.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

}  // namespace
}  // namespace qb::agentd
