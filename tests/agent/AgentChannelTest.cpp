// The agent channel end to end: lookups, round trips through a scripted agent, buffers of any
// size, an agent that goes away or restarts, descriptors after bad replies, and the privilege
// checks of the lookups (with children that drop to uid 65534).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "agent/AgentRoutines.h"
#include "platform/channel/Channel.h"
#include "platform/log/SystemLog.h"
#include "platform/registry/ServiceRegistry.h"
#include "support/FakeAgent.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace qb::agent {
namespace {

namespace channel = qb::platform::channel;
using qb::testing::FakeAgent;
using qb::testing::FakeAnswer;
using qb::testing::FakeRequest;

constexpr uid_t kNobody = 65534;

class AgentChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Children that drop privileges must be able to reach the namespaces.
    ::chmod(root_.path().c_str(), 0755);
    resetAgentPortCachesForTesting();
  }
  void TearDown() override { resetAgentPortCachesForTesting(); }

  qb::testing::TempRoot root_;
};

// Runs `body` in a child that dropped to uid/gid 65534; its result is the child's exit status.
int runAsNobody(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(100);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// An agent that answers store commands with their request buffer and the command as status.
FakeAnswer echo(const FakeRequest& request) {
  if (request.id == kRoutinePersistentStoreCmd) {
    return FakeAnswer::buffers({request.buffers.at(0)}, request.integer(0));
  }
  return FakeAnswer::values(request.id - 18000);
}

std::int32_t storeCommand(std::uint32_t port, std::span<const std::uint8_t> bytes,
                          std::int32_t command, ReplyBuffer* reply, std::int32_t* status) {
  return zevUsr_persistentstorecmd(port, bytes, command, 0, reply, status);
}

TEST_F(AgentChannelTest, AMissingAgentIsLookedUpAgainUntilFound) {
  {
    platform::LogCapture capture;
    EXPECT_EQ(GetZEVAgentPort(), 0u);
    EXPECT_TRUE(capture.contains("GetZEVAgentPort failed to find agent port = 1"));
    capture.clear();
    EXPECT_EQ(GetZEVAgentPortPrivileged(), 0u);
    EXPECT_FALSE(capture.contains("failed to find agent port"));
  }
  FakeAgent agent(echo);
  const std::uint32_t port = GetZEVAgentPort();
  ASSERT_NE(port, 0u);
  EXPECT_EQ(GetZEVAgentPort(), port);
  EXPECT_NE(GetZEVAgentPortPrivileged(), 0u);
  std::int32_t status = -1;
  EXPECT_EQ(zevUsr_cloudconfigskipenroll(port, &status), 0);
  EXPECT_EQ(status, 42);
}

TEST_F(AgentChannelTest, BuffersOfAnySizeArriveUnchanged) {
  FakeAgent agent(echo);
  const std::uint32_t port = GetZEVAgentPort();
  ASSERT_NE(port, 0u);
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, channel::kInlineBufferLimit,
                           channel::kInlineBufferLimit + 1, std::size_t{64} << 20}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    ReplyBuffer reply;
    std::int32_t status = 0;
    ASSERT_EQ(storeCommand(port, bytes, 6, &reply, &status), 0);
    EXPECT_EQ(status, 6);
    ASSERT_EQ(reply.size(), size);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), reply.bytes.begin()));
  }
  EXPECT_EQ(agent.requestCount(), 5u);
}

TEST_F(AgentChannelTest, SealedBuffersCannotBeChangedAfterSending) {
  const std::vector<std::uint8_t> bytes(4096, 1);
  platform::UniqueFd buffer = channel::makeSealedBuffer(bytes);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(::pwrite(buffer.get(), "x", 1, 0), -1);
  EXPECT_EQ(::ftruncate(buffer.get(), 0), -1);
  EXPECT_EQ(::ftruncate(buffer.get(), 8192), -1);
  EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, buffer.get(), 0), MAP_FAILED);
  EXPECT_EQ(::fcntl(buffer.get(), F_ADD_SEALS, 0), -1);  // and the seals themselves are sealed
}

TEST_F(AgentChannelTest, StringsAreCutTo1023BytesOnTheWire) {
  FakeAgent agent(echo);
  const std::uint32_t port = GetZEVAgentPort();
  std::int32_t status = 0;
  ASSERT_EQ(zevUsr_cloudconfigsetflag(port, std::string(2000, 'p'), &status), 0);
  ASSERT_EQ(zevUsr_cloudconfigsetflag(port, std::string(1023, 'p'), &status), 0);
  ASSERT_EQ(zevUsr_cloudconfigsetflag(port, "", &status), 0);
  const std::vector<FakeRequest> requests = agent.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].parseStatus, 0);
  EXPECT_EQ(requests[0].string(0), std::string(1023, 'p'));
  EXPECT_EQ(requests[0].size, requests[1].size);
  EXPECT_EQ(requests[0].size - requests[2].size, 1024u - 4u);
}

TEST_F(AgentChannelTest, RepliesAreValidatedAsTheyComeOffTheSocket) {
  std::atomic<int> mode{0};
  FakeAgent agent([&](const FakeRequest& request) {
    std::vector<std::uint8_t> bytes(36, 0);
    std::int32_t id = request.id + (mode == 0 ? 101 : 100);
    std::memcpy(bytes.data(), &id, 4);
    const std::uint32_t size = 36;
    std::memcpy(bytes.data() + 4, &size, 4);
    std::memcpy(bytes.data() + 24, kDataRepresentation.data(), 8);
    return FakeAnswer::rawBytes(bytes);  // return code 0
  });
  const std::uint32_t port = GetZEVAgentPort();
  const std::vector<std::uint8_t> request = {1};
  ReplyBuffer reply;
  std::int32_t status = 0;
  EXPECT_EQ(storeCommand(port, request, 2, &reply, &status), kReplyIdMismatch);
  mode = 1;
  EXPECT_EQ(storeCommand(port, request, 2, &reply, &status), kReplyMalformed);
  EXPECT_EQ(zevUsr_updateprofilesflagfile(port), 0);  // the same reply is right for this routine
}

TEST_F(AgentChannelTest, AnAgentThatGoesAwayMidRequestGives308AndANewConnection) {
  std::atomic<int> calls{0};
  FakeAgent agent([&](const FakeRequest& request) {
    return calls++ == 0 ? FakeAnswer::close() : echo(request);
  });
  const std::uint32_t port = GetZEVAgentPort();
  std::int32_t status = 0;
  EXPECT_EQ(zevUsr_setpasscodepolicy(port, "k", "v", "u", "p", &status), kReplyPeerGone);
  EXPECT_EQ(zevUsr_setpasscodepolicy(port, "k", "v", "u", "p", &status), 0);
  EXPECT_EQ(status, 39);
}

TEST_F(AgentChannelTest, ARestartedAgentIsNotFollowed) {
  auto first = std::make_unique<FakeAgent>(echo);
  const std::uint32_t port = GetZEVAgentPort();
  std::int32_t status = 0;
  ASSERT_EQ(zevUsr_cloudconfigskipenroll(port, &status), 0);
  first.reset();
  FakeAgent second(echo);
  EXPECT_EQ(GetZEVAgentPort(), port);
  for (int i = 0; i < 3; ++i) {
    const std::int32_t result = zevUsr_cloudconfigskipenroll(port, &status);
    EXPECT_NE(result, 0);
    EXPECT_TRUE(result == channel::kSendFailed || result == channel::kSendInvalidDestination ||
                result == kReplyPeerGone)
        << result;
  }
  EXPECT_EQ(zevUsr_cloudconfigskipenroll(port, &status), channel::kSendInvalidDestination);
  EXPECT_EQ(second.requestCount(), 0u);
}

TEST_F(AgentChannelTest, BadRepliesLeaveNoDescriptorsBehind) {
  std::atomic<int> round{0};
  std::atomic<bool> clean{false};
  FakeAgent agent([&](const FakeRequest& request) {
    if (clean) {
      return FakeAnswer::error(5);
    }
    // A buffer reply whose memfd is unsealed, one with a stray file besides, or a lying size.
    const int kind = round++ % 3;
    ReplyContent reply;
    const std::vector<std::uint8_t> big(channel::kInlineBufferLimit + 10, 1);
    reply.buffers.emplace_back(big);
    bool carries = false;
    const auto* layout = routineLayout(request.id);
    std::vector<std::uint8_t> body = encodeReplyBody(*layout, reply, &carries);
    auto packet = channel::assemble(replyMessage(*layout, 0, reply, body, carries));
    std::vector<std::uint8_t> bytes(packet->bytes.begin(), packet->bytes.end());
    std::vector<platform::UniqueFd> files;
    files.emplace_back(::memfd_create("unsealed", MFD_CLOEXEC));
    (void)!::write(files.back().get(), big.data(), big.size());
    if (kind == 1) files.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (kind == 2) bytes.resize(40);
    return FakeAnswer::rawBytes(std::move(bytes), std::move(files));
  });
  const std::uint32_t port = GetZEVAgentPort();
  const std::vector<std::uint8_t> request = {1};
  ReplyBuffer reply;
  std::int32_t status = 0;
  // The agent answers in order on one thread: once a clean reply is here and the agent is done
  // answering it, it has closed the files and the connection copies of every answer, so the
  // counts below see only this process's own descriptors.
  auto settle = [&] {
    clean = true;
    EXPECT_EQ(storeCommand(port, request, 1, &reply, &status), 5);
    clean = false;
    agent.waitUntilAnswered();
  };
  ASSERT_EQ(storeCommand(port, request, 1, &reply, &status), kReplyMalformed);
  settle();
  const std::size_t before = qb::testing::openDescriptorCount();
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(storeCommand(port, request, 1, &reply, &status), kReplyMalformed);
  }
  settle();
  EXPECT_EQ(qb::testing::openDescriptorCount(), before);
}

TEST_F(AgentChannelTest, ThreadsHaveRequestsInFlightTogether) {
  FakeAgent agent(echo);
  const std::uint32_t port = GetZEVAgentPort();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        const std::int32_t command = t * 1000 + i;
        const std::vector<std::uint8_t> bytes(static_cast<std::size_t>(i),
                                              static_cast<std::uint8_t>(t));
        ReplyBuffer reply;
        std::int32_t status = 0;
        if (storeCommand(port, bytes, command, &reply, &status) != 0 || status != command ||
            !std::equal(bytes.begin(), bytes.end(), reply.bytes.begin(), reply.bytes.end())) {
          ++failures;
        }
      }
      channel::discardThreadConnection(port);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
}

TEST_F(AgentChannelTest, ThePrivilegedLookupRefusesASocketNotOwnedByRoot) {
  FakeAgent agent(echo);
  ASSERT_EQ(::chown(agent.path().c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(GetZEVAgentPortPrivileged(), 0u);
  EXPECT_EQ(GetZEVAgentPort(), 0u);  // the super-user uses the privileged form
  EXPECT_EQ(agent.requestCount(), 0u);
}

TEST_F(AgentChannelTest, ThePrivilegedLookupRefusesAPeerThatIsNotRoot) {
  // The listener runs as uid 65534 behind a socket file that root owns.
  const std::string folder = root_.path().string() + "/run/quorbis/system";
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0777);
  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(100);
    }
    platform::registry::ListenResult listening = platform::registry::listenOn(kAgentServiceName);
    char c = listening.listener ? 'r' : 'x';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    // Whoever connected must not have sent anything.
    ::fcntl(listening.listener.get(), F_SETFL, O_NONBLOCK);
    for (;;) {
      const int fd = ::accept(listening.listener.get(), nullptr, nullptr);
      if (fd < 0) break;
      char byte;
      if (::recv(fd, &byte, 1, MSG_DONTWAIT) > 0) ::_exit(1);
    }
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'r');
  const std::string socket = folder + "/" + std::string(kAgentServiceName);
  ASSERT_EQ(::chown(socket.c_str(), 0, 0), 0);
  EXPECT_EQ(GetZEVAgentPortPrivileged(), 0u);
  EXPECT_EQ(GetZEVAgentPort(), 0u);
  (void)!::write(done[1], &c, 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST_F(AgentChannelTest, OrdinaryAndPrivilegedLookupsUseTheirOwnNamespaces) {
  // An agent in the system namespace serves a process that is not the super-user, through the
  // fallback of its ordinary lookup.
  {
    FakeAgent system(echo);
    EXPECT_EQ(runAsNobody([] {
                resetAgentPortCachesForTesting();
                const std::uint32_t port = GetZEVAgentPort();
                std::int32_t status = 0;
                return port != 0 && zevUsr_cloudconfigskipenroll(port, &status) == 0 && status == 42
                           ? 0
                           : 1;
              }),
              0);
    EXPECT_EQ(system.requestCount(), 1u);
  }
  // One in the user namespace of 65534 (owned by that user) is found by that user alone: the
  // super-user's lookup is the privileged one, which looks in the system namespace only.
  FakeAgent user(echo, kAgentServiceName, kNobody);
  ASSERT_EQ(::chown(user.path().c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(runAsNobody([] {
              resetAgentPortCachesForTesting();
              return GetZEVAgentPort() != 0 ? 0 : 1;
            }),
            0);
  resetAgentPortCachesForTesting();
  EXPECT_EQ(GetZEVAgentPort(), 0u);
}

}  // namespace
}  // namespace qb::agent
