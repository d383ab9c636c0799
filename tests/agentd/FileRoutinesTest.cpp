#include "agentd/FileRoutines.h"

#include <gtest/gtest.h>
#include <quorbis/foundation/PlistCodec.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FileSideFixture.h"
#include "agent/AgentProtocol.h"
#include "agentd/AgentFolders.h"
#include "agentd/LoginWindowSettings.h"

namespace qb::agentd {
namespace {

namespace stdfs = std::filesystem;

class FileRoutinesTest : public testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    installFileRoutines(table_, store_, poster_);
  }

  RoutineReply call(uid_t uid, std::int32_t routine, std::vector<RoutineArgument> arguments,
                    std::vector<std::vector<std::uint8_t>> buffers = {}) {
    buffers_ = std::move(buffers);
    RoutineRequest request;
    request.routine = routine;
    for (const auto& b : buffers_) request.buffers.emplace_back(b);
    request.arguments = std::move(arguments);
    Caller caller;
    caller.uid = uid;
    return table_.dispatch(caller, request);
  }

  RoutineTable table_;
  testing::TableProfileSource store_;
  NotificationPoster poster_;  // no bus in these tests: posts are dropped and logged
  std::vector<std::vector<std::uint8_t>> buffers_;
};

// Each routine reads its fields in wire order and answers in its own form.
TEST_F(FileRoutinesTest, FieldsAndReplyForms) {
  const std::string flag = "/var/db/Quorbis/Settings/.cloudConfigProfileObtained";
  auto reply = call(0, agent::kRoutineCloudConfigSetFlag, {flag});
  EXPECT_FALSE(reply.errorForm);
  EXPECT_EQ(reply.returnCode, 0);
  EXPECT_EQ(reply.values[0], 0);
  EXPECT_TRUE(stdfs::exists(settings() / ".cloudConfigProfileObtained"));
  reply = call(0, agent::kRoutineCloudConfigClearFlag, {flag});
  EXPECT_EQ(reply.values[0], 0);
  EXPECT_FALSE(stdfs::exists(settings() / ".cloudConfigProfileObtained"));
  // A refused path is the agent's status, in the scalar form the library expects.
  reply = call(0, agent::kRoutineCloudConfigSetFlag, {std::string("/etc/passwd")});
  EXPECT_EQ(reply.returnCode, 0);
  EXPECT_EQ(reply.values[0], kFileStatusBadRequest);

  auto dict = plist::writeBinary(plist::Value(plist::Dictionary{{"CloudConfigProfile", 1}}));
  ASSERT_TRUE(dict);
  reply = call(0, agent::kRoutineCacheCloudRecordInfo, {std::string(".cloudConfigRecordFound")},
               {*dict});
  EXPECT_EQ(reply.values[0], 0);
  EXPECT_TRUE(stdfs::exists(settings() / ".cloudConfigRecordFound"));

  reply =
      call(0, agent::kRoutineUpdateManagedLoginwindowDict,
           {std::string("ZEVLaunchOnUserLogout"), std::string("alice"), std::string("1")}, {{}});
  EXPECT_EQ(reply.values[0], 0);
  EXPECT_EQ(readManagedLoginWindowSettings(),
            (plist::Dictionary{{"ZEVLaunchOnUserLogout", plist::Dictionary{{"alice", "1"}}}}));

  store_.byGuid["_computerlevel"] = {plist::Dictionary{
      {"PayloadContent",
       plist::Array{plist::Dictionary{{"PayloadType", "org.example.x"}, {"k", 1}}}}}};
  reply = call(0, agent::kRoutineUpdateProfilesFlagFile, {});
  EXPECT_EQ(reply.returnCode, 0);
  EXPECT_TRUE(stdfs::exists(settings() / ".profilesAreInstalled"));
  // uid, user name ("" for the device), profile UUID, install-at-login
  reply = call(0, agent::kRoutineRecompositeProfileWithInfo,
               {0, std::string(""), std::string("UUID"), 0}, {{}, {}});
  EXPECT_EQ(reply.returnCode, 0);
  EXPECT_TRUE(stdfs::exists(managed() / "org.example.x.plist"));
}

// Only the super-user changes files; an ordinary caller may ask only for its own recomposition,
// and even then not for the device.
TEST_F(FileRoutinesTest, OrdinaryCallersAreRefused) {
  const uid_t user = 1000;
  const struct {
    std::int32_t routine;
    std::vector<RoutineArgument> arguments;
  } refused[] = {
      {agent::kRoutineCloudConfigSetFlag,
       {std::string("/var/db/Quorbis/Settings/.cloudConfigProfileObtained")}},
      {agent::kRoutineCloudConfigClearFlag,
       {std::string("/var/db/Quorbis/Settings/.cloudConfigProfileObtained")}},
      {agent::kRoutineCacheCloudRecordInfo, {std::string(".setupUser")}},
      {agent::kRoutineUpdateManagedLoginwindowDict,
       {std::string("k"), std::string("a"), std::string("1")}},
      {agent::kRoutineUpdateProfilesFlagFile, {}},
      {agent::kRoutineRecompositeProfileWithInfo, {0, std::string(""), std::string("U"), 0}},
      {agent::kRoutineRecompositeProfileWithInfo,
       {static_cast<std::int32_t>(user), std::string(""), std::string("U"), 0}},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.routine);
    auto reply = call(user, r.routine, r.arguments, {{}, {}});
    const std::int32_t status = reply.errorForm         ? reply.returnCode
                                : reply.returnCode != 0 ? reply.returnCode
                                                        : reply.values[0];
    EXPECT_NE(status, 0);
  }
  EXPECT_FALSE(stdfs::exists(root_ / "var"));
  EXPECT_FALSE(stdfs::exists(root_ / "Library"));
}

}  // namespace
}  // namespace qb::agentd
