// quorbis-profiles when the agent turns its connection away: every place the agent serves is
// taken, and the super-user's listing must fail as an unreachable agent (exit 5), never pass for
// an empty store.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "RunProgram.h"

namespace qb::profiles {
namespace {

namespace fs = std::filesystem;
using qb::testing::ProgramOutcome;

ProgramOutcome profiles(std::vector<std::string> args) {
  return qb::testing::runProgram(QUORBIS_PROFILES, std::move(args), {});
}

int connectTo(const fs::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ProfilesAgentRefusal, ARefusedConnectionFailsTheListingLoudly) {
  if (::geteuid() != 0) GTEST_SKIP() << "the sandbox's agent runs as the super-user";
  char pattern[] = "/tmp/qbr.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  ::chmod(pattern, 0755);
  const fs::path document = root / "custom-preferences.qbprofile";
  fs::copy_file(fs::path(QUORBIS_SOURCE_DIR) / "examples/custom-preferences.qbprofile", document);

  const ProgramOutcome started =
      profiles({"install", "--keep-running", "--root", root.string(), "--path", document.string()});
  ASSERT_EQ(started.status, 0) << started.err;

  // Every place the agent serves, the super-user's reserve included.
  std::vector<int> held;
  for (int i = 0; i < 256; ++i) {
    const int fd = connectTo(root / "run/quorbis/system/com.zorvane.Kestrin.agent");
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  const ProgramOutcome listed = profiles({"list", "--all", "--json", "--root", root.string()});
  EXPECT_EQ(listed.status, 5) << listed.out << listed.err;
  EXPECT_NE(listed.out.find("\"ok\": false"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("\"profiles\""), std::string::npos) << listed.out;
  // Worded as what happened, not as the payload error that shares the number: the agent closed
  // the connection either before the request was sent or before it answered.
  static const std::regex kLost(R"(management agent (went away|was lost))");
  EXPECT_TRUE(std::regex_search(listed.out, kLost)) << listed.out;
  for (int fd : held) ::close(fd);

  const ProgramOutcome status = profiles({"status", "--json", "--root", root.string()});
  static const std::regex kPid(R"("pid": ([0-9]+))");
  for (auto it = std::sregex_iterator(status.out.begin(), status.out.end(), kPid);
       it != std::sregex_iterator(); ++it) {
    ::kill(static_cast<pid_t>(std::stol((*it)[1].str())), SIGKILL);
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace qb::profiles
