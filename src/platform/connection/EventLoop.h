// The event loop that serves listeners and connections: poll(2) over the descriptors it watches,
// on the thread that runs it. The library starts no thread: a service runs the loop itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/UniqueFd.h"

namespace qb::platform::connection {

class EventLoop {
 public:
  using Handler = std::function<void()>;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  /// The process's loop, made on first use.
  static EventLoop& main();

  /// Calls `onReadable` on the loop's thread whenever `fd` is readable or hung up, until
  /// `unwatch(fd)`. Watching a watched descriptor replaces its handler.
  void watch(int fd, Handler onReadable);
  /// Safe from within a handler: a handler removed in the same round is not called.
  void unwatch(int fd);

  /// Serves until `stop()`. Returns at once when nothing is watched.
  void run();
  /// Serves one round: waits up to `timeout` for something to be readable and calls its handlers.
  /// False when nothing is watched.
  bool runOnce(std::chrono::milliseconds timeout);
  /// Makes `run()` return after the current round; safe from any thread and from signal handlers.
  void stop();

 private:
  struct Watch {
    int fd;
    std::uint64_t generation;
    std::shared_ptr<Handler> handler;
  };
  std::mutex mutex_;  // guards watches_ only: handlers run without it
  std::vector<Watch> watches_;
  std::uint64_t generation_ = 0;
  UniqueFd wake_;  // an eventfd that stop() writes
  bool stopping_ = false;
};

}  // namespace qb::platform::connection
