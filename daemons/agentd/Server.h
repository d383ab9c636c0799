// The agent's server: accepts connections on its endpoint, reads each connection's requests in
// turn on a thread of its own, judges every request by the connection's peer credentials and
// answers it through the routine table.
//
// A connection whose peer cannot be identified is closed unanswered. Requests that cannot be
// decoded get the protocol's error reply; a connection that breaks the framing is closed. The
// number of connections served at once is capped; connections beyond the cap are closed at once,
// so that a flood cannot exhaust the agent's threads or descriptors.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "ServerRoutines.h"
#include "platform/base/UniqueFd.h"

namespace qb::agentd {

class Server {
 public:
  struct Options {
    std::size_t maxConnections = 256;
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
    bool finished = false;
  };

  void serveConnection(Worker* worker, platform::UniqueFd connection);
  void reapFinished();

  const RoutineTable& routines_;
  Options options_;
  platform::UniqueFd wake_;
  mutable std::mutex mutex_;
  std::list<Worker> workers_;
};

}  // namespace qb::agentd
