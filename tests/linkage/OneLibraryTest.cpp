// A process holds one copy of the library: a module it loads runs on the same file-system root,
// the same test overrides and the same log capture as the process itself, with no call that hands
// them over.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/base/FileSystemRoot.h"
#include "platform/base/ScopedOverride.h"
#include "platform/directory/UserDirectory.h"
#include "platform/log/SystemLog.h"
#include "platform/module/LoadableModule.h"
#include "probe/StateProbe.h"
#include "support/FakeUserDirectory.h"

namespace {

using ProbeFunction = QBStateProbeFunction;

class OneLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto module = qb::platform::LoadableModule::open(QUORBIS_STATE_PROBE_MODULE);
    ASSERT_TRUE(module) << module.error();
    module_.emplace(std::move(*module));
    probe_ = reinterpret_cast<ProbeFunction>(module_->symbol("QBStateProbe"));
    ASSERT_NE(probe_, nullptr);
  }
  void TearDown() override { qb::platform::setFileSystemRoot(savedRoot_); }

  QBStateProbeReport look(const char* logLine = "probe") {
    QBStateProbeReport report{};
    probe_(&report, logLine);
    return report;
  }

  std::string savedRoot_ = qb::platform::fileSystemRoot();
  std::optional<qb::platform::LoadableModule> module_;
  ProbeFunction probe_ = nullptr;
};

TEST_F(OneLibraryTest, ModuleFollowsEveryRootTheHostSets) {
  for (const char* root : {"/tmp/quorbis-one-library-a", "/tmp/quorbis-one-library-b", "/"}) {
    qb::platform::setFileSystemRoot(root);
    EXPECT_EQ(std::string(look().root), root);
  }
}

TEST_F(OneLibraryTest, ModuleSeesTheHostsOverrideWhileItLives) {
  const void* machine = look().userDirectory;
  EXPECT_EQ(machine, &qb::platform::userDirectory());
  {
    qb::testing::FakeUserDirectory fake;
    qb::platform::ScopedOverride<qb::platform::UserDirectory> scoped(fake);
    EXPECT_EQ(look().userDirectory, static_cast<const void*>(&fake));
  }
  EXPECT_EQ(look().userDirectory, machine);
}

TEST_F(OneLibraryTest, ModuleLogsIntoTheHostsCapture) {
  qb::platform::LogCapture capture;
  look("logged by the module");
  EXPECT_TRUE(capture.contains("logged by the module"));
}

}  // namespace
