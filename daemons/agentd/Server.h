// The agent's server: accepts connections on its endpoint, reads each connection's requests in
// turn on a thread of its own, judges every request by the connection's peer credentials and
// answers it through the routine table.
//
// A connection whose peer cannot be identified is closed unanswered. Requests that cannot be
// decoded get the protocol's error reply; a connection that breaks the framing is closed. The
// number of connections served at once is capped, and so is the number one ordinary user may
// hold; the last few places are kept for the super-user, so that no flood of ordinary callers can
// turn it away. Connections beyond a cap are closed at once, and a connection that sends nothing
// for the idle time-out is closed, so that idle connections cannot hold places for ever.
//
// The buffers of requests in flight are bounded twice: per connection and for the whole agent.
// A request is refused (kRequestBusy) before any of its buffers is read when either budget cannot
// hold what it claims.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/types.h>

#include "ServerRoutines.h"
#include "agent/AgentProtocol.h"
#include "platform/base/UniqueFd.h"

namespace qb::agentd {

class Server {
 public:
  struct Options {
    /// Connections served at once, the super-user's included.
    std::size_t maxConnections = 256;
    /// Of those, the places only the super-user may take.
    std::size_t superUserReserve = 16;
    /// Connections one ordinary user may hold at once.
    std::size_t maxConnectionsPerUser = 64;
    /// A connection that sends nothing for this long is closed; 0 keeps idle connections.
    int idleTimeoutMs = 120000;
    /// Bytes the buffers of one connection's requests in flight may hold.
    std::uint64_t connectionBufferBudget = agent::kMaxRequestBufferBytes;
    /// Bytes the buffers of every request in flight may hold together.
    std::uint64_t bufferBudget = 4 * agent::kMaxRequestBufferBytes;
  };

  Server(const RoutineTable& routines, Options options);
  explicit Server(const RoutineTable& routines) : Server(routines, Options{}) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Serves `listener` until `requestStop`; then stops reading, lets requests in progress
  /// finish and returns when every connection is closed.
  void run(int listener);
  /// Asks `run` to return. Async-signal-safe: a signal handler may call it.
  void requestStop();

  std::size_t activeConnections() const;

 private:
  struct Worker {
    std::thread thread;
    int fd = -1;
    uid_t uid = 0;
    bool finished = false;
  };

  void serveConnection(Worker* worker, platform::UniqueFd connection);
  void reapFinished();
  /// Whether a connection of `uid` may be served now (the mutex is held).
  bool admits(uid_t uid) const;

  const RoutineTable& routines_;
  Options options_;
  platform::UniqueFd wake_;
  mutable std::mutex mutex_;
  std::list<Worker> workers_;
  agent::RequestBudget budget_;
};

}  // namespace qb::agentd
