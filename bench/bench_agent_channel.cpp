// The round trip of a store command (a 1 KiB request, a 100 KiB reply) through the agent channel,
// beside a bare ping-pong of the same byte counts over the same kind of socket in the same run.
// The channel's cost is the ratio of the two.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentProtocol.h"
#include "agent/AgentRoutines.h"
#include "platform/base/FileSystemRoot.h"
#include "platform/channel/Channel.h"
#include "platform/registry/ServiceRegistry.h"

namespace {

namespace agent = qb::agent;
namespace channel = qb::platform::channel;
namespace registry = qb::platform::registry;

// Each benchmark sets up a private file-system root, a listening socket and a server thread, then
// sends a 1 KiB request and waits for a 100 KiB reply in every iteration. Setup goes from root to
// listener to thread to client, because the client can only connect to a listener that exists.
// Teardown runs the other way: the client end is closed first, which ends the server's loop, and
// only then is the thread joined.
constexpr std::size_t kRequestBytes = 1024;
constexpr std::size_t kReplyBytes = 100 * 1024;

// Declared first in both benchmarks, so it is destroyed last, after the server thread has been
// joined and no longer needs the folder.
struct Root {
  Root() {
    char pattern[] = "/tmp/qb-bench-XXXXXX";
    path = ::mkdtemp(pattern);
    qb::platform::setFileSystemRoot(path);
  }
  ~Root() {
    // The overload that takes an error code keeps a failed removal from throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

// The agent side: answers every store command with the same 100 KiB buffer.
void serveStore(qb::platform::UniqueFd listener) {
  agent::AgentConnection connection = agent::AgentConnection::accept(listener.get());
  const std::vector<std::uint8_t> reply(kReplyBytes, 0x5a);
  agent::ReplyContent content;
  content.buffers.emplace_back(reply);
  for (;;) {
    agent::AgentConnection::Next next = connection.readRequest();
    // A closed connection or a missing request ends the thread, which is what the final join waits
    // for.
    if (next.closed || !next.request) return;
    connection.sendReply(*next.request, content);
  }
}

// The bare peer: answers every packet with a 100 KiB packet.
void serveBare(qb::platform::UniqueFd listener) {
  registry::AcceptResult accepted = registry::acceptConnection(listener.get());
  std::vector<std::uint8_t> in(kRequestBytes * 2);
  const std::vector<std::uint8_t> out(kReplyBytes, 0x5a);
  for (;;) {
    // recv gives 0 once the client has closed its end and a negative value on error; either one
    // ends the loop.
    if (::recv(accepted.connection.get(), in.data(), in.size(), 0) <= 0) return;
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
    // the process.
    if (::send(accepted.connection.get(), out.data(), out.size(), MSG_NOSIGNAL) < 0) return;
  }
}

void BM_StoreCommandRoundTrip(benchmark::State& state) {
  Root root;
  registry::ListenResult listening = registry::listenOn(agent::kAgentServiceName);
  std::thread server(serveStore, std::move(listening.listener));
  // The library may call this function several times, each time with a new root, so the port is
  // looked up afresh.
  agent::resetAgentPortCachesForTesting();
  const std::uint32_t port = GetZEVAgentPort();
  const std::vector<std::uint8_t> request(kRequestBytes, 1);
  for (auto _ : state) {
    agent::ReplyBuffer reply;
    std::int32_t status = -1;
    const std::int32_t result = zevUsr_persistentstorecmd(port, request, 6, 0, &reply, &status);
    if (result != 0 || reply.size() != kReplyBytes) {
      state.SkipWithError("store command failed");
      break;
    }
    benchmark::DoNotOptimize(reply.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kRequestBytes + kReplyBytes));
  // Must come before the join: the server thread sits in readRequest until this connection closes,
  // and join would wait for it forever.
  channel::discardThreadConnection(port);
  server.join();
}
// Much of the round trip happens in the server thread, which the CPU time of this thread would
// miss, so wall time is used.
BENCHMARK(BM_StoreCommandRoundTrip)->UseRealTime();

void BM_BarePingPong(benchmark::State& state) {
  Root root;
  registry::ListenResult listening = registry::listenOn("bench.bare");
  std::thread server(serveBare, std::move(listening.listener));
  qb::platform::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", listening.path.c_str());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    state.SkipWithError("connect failed");
  }
  const std::vector<std::uint8_t> request(kRequestBytes, 1);
  // The spare 1024 bytes let an oversized packet show up as a wrong length; a buffer of exactly
  // the reply size would cut it to the expected count.
  std::vector<std::uint8_t> reply(kReplyBytes + 1024);
  for (auto _ : state) {
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0 ||
        ::recv(fd.get(), reply.data(), reply.size(), 0) != static_cast<ssize_t>(kReplyBytes)) {
      state.SkipWithError("ping-pong failed");
      break;
    }
    benchmark::DoNotOptimize(reply.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kRequestBytes + kReplyBytes));
  // Closing the client end makes recv in serveBare return 0, so the join can finish.
  fd.reset();
  server.join();
}
BENCHMARK(BM_BarePingPong)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
