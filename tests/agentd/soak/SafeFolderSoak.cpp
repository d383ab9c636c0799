// A hostile process keeps swapping the agent's folders for symbolic links to a folder outside the
// root (and planting links under the file names the agent writes) while the agent writes flags,
// caches, login-window settings and managed preferences. Nothing may appear outside the root.
//
// QUORBIS_SOAK_SCALE multiplies the number of rounds (default 300).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <quorbis/foundation/PlistCodec.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FileSideFixture.h"
#include "SoakScale.h"
#include "agentd/CacheFiles.h"
#include "agentd/FlagFiles.h"
#include "agentd/LoginWindowSettings.h"
#include "agentd/Recomposition.h"

namespace qb::agentd {
namespace {

namespace stdfs = std::filesystem;

// Forks a child that disturbs the folders until it is killed, while the parent calls the agent's
// writing functions directly. After the fork the two have only the file system in common, so the
// scheduler decides where a swap falls within a write. A single failed write is acceptable; the
// parent just counts the calls that return zero. The verdict comes after the child has been killed
// and reaped, from a walk through the folder outside the root.
int rounds() { return testing::soakScaled(300); }

// Never returns, so the child cannot run on into the parent's part of the test.
[[noreturn]] void swapForever(const std::vector<std::string>& folders,
                              const std::vector<std::string>& files, const std::string& target) {
  for (unsigned i = 0;; ++i) {
    for (const std::string& folder : folders) {
      const std::string real = folder + ".real";
      // The real folder is moved aside, a link takes its name for a moment, and then the folder is
      // moved back. If the first rename fails, the swap is skipped.
      if (::rename(folder.c_str(), real.c_str()) == 0) {
        (void)::symlink(target.c_str(), folder.c_str());
        // On every third pass the child yields while the link is in place, which gives the parent
        // a chance to run into it. The other passes keep the window short.
        if (i % 3 == 0) ::sched_yield();
        (void)::unlink(folder.c_str());
        (void)::rename(real.c_str(), folder.c_str());
      }
    }
    // symlink fails where the name already exists, so a link appears only while the name is free.
    // Its target does not exist at first: a write that followed the link would create it and be
    // found.
    for (const std::string& file : files) {
      (void)::symlink((target + "/planted").c_str(), file.c_str());
    }
  }
}

using SafeFolderSoak = testing::RootedTest;

TEST_F(SafeFolderSoak, SwappedFoldersNeverLeadOutsideTheRoot) {
  const stdfs::path target = outside_.path() / "target";
  stdfs::create_directories(target);
  stdfs::create_directories(settings());
  stdfs::create_directories(managed() / "alice");

  testing::TableProfileSource store;
  // The payload types here and below match the planted names org.example.device.plist and
  // alice/org.example.user.plist.
  store.byGuid["_computerlevel"] = {plist::Dictionary{
      {"PayloadContent",
       plist::Array{plist::Dictionary{{"PayloadType", "org.example.device"}, {"k", 1}}}}}};
  store.byGuid["GUID-ALICE"] = {plist::Dictionary{
      {"PayloadContent",
       plist::Array{plist::Dictionary{{"PayloadType", "org.example.user"}, {"k", 2}}}}}};
  RecompositionServices services;
  services.profiles = &store;
  services.lookupUser = [](std::string_view name) -> std::optional<AccountIdentity> {
    if (name == "alice") return AccountIdentity{1000, "GUID-ALICE"};
    return std::nullopt;
  };
  services.post = [](std::string_view, const plist::Dictionary&) {};
  // Encoded before the fork, so a failure here ends the test while there is no child to clean up.
  const auto record = plist::writeBinary(plist::Value(plist::Dictionary{{"r", 1}}));
  ASSERT_TRUE(record);

  // Contains nested folders, so a link can stand in the middle of a path as well as at its last
  // folder.
  const std::vector<std::string> folders = {(root_ / "var/db/Quorbis").string(),
                                            settings().string(), managed().string(),
                                            (managed() / "alice").string()};
  const std::vector<std::string> files = {(settings() / ".cloudConfigRecordFound").string(),
                                          (settings() / ".profileChangeNeedsRestart").string(),
                                          (settings() / "ManagedLoginWindow.plist").string(),
                                          (managed() / "org.example.device.plist").string(),
                                          (managed() / "alice/org.example.user.plist").string()};
  const pid_t hostile = ::fork();
  ASSERT_GE(hostile, 0);
  if (hostile == 0) swapForever(folders, files, target.string());

  int succeeded = 0;
  const int total = rounds();
  for (int i = 0; i < total; ++i) {
    // Each comparison adds 0 or 1, so 300 rounds can reach 1500.
    succeeded += setHintFlag("/var/db/Quorbis/Settings/.profileChangeNeedsRestart") == 0;
    succeeded += clearHintFlag("/var/db/Quorbis/Settings/.profileChangeNeedsRestart") == 0;
    succeeded += writeCacheFile(".cloudConfigRecordFound", *record) == 0;
    succeeded += updateManagedLoginWindowSettings("k", "alice", std::to_string(i), {}) == 0;
    succeeded += recomposeManagedPreferences(services, {0, 0, "alice", "U"}) == 0;
  }
  ::kill(hostile, SIGKILL);
  ::waitpid(hostile, nullptr, 0);

  std::vector<std::string> escaped;
  for (const auto& entry : stdfs::recursive_directory_iterator(outside_.path())) {
    // The test made target itself, so it is the one entry allowed here.
    if (entry.path() != target) escaped.push_back(entry.path().string());
  }
  // The streamed message is evaluated only on failure, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(escaped.empty()) << escaped.size() << " entries outside the root, first "
                               << escaped.front();
  // The agent did get work done between the swaps; a test where every write failed would prove
  // nothing.
  EXPECT_GT(succeeded, 0);
  RecordProperty("succeeded", succeeded);
  RecordProperty("attempted", 5 * total);
}

}  // namespace
}  // namespace qb::agentd
