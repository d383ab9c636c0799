/*
 * Polls a set of descriptors and runs the handlers of the ready ones on the calling thread.
 * watch() and unwatch() edit a list under a mutex; runOnce() copies that list, polls the copy and
 * checks a ready entry against the live list before calling it. stop() only writes an eventfd that
 * is polled with the rest, and the round that sees it sets the flag run() tests.
 */
#include "platform/connection/EventLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qb::platform::connection {

EventLoop::EventLoop() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

EventLoop::~EventLoop() = default;

EventLoop& EventLoop::main() {
  static EventLoop* loop =
      new EventLoop;  // never destroyed: connections outlive static destructors
  return *loop;
}

void EventLoop::watch(int fd, Handler onReadable) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto handler = std::make_shared<Handler>(std::move(onReadable));
  for (Watch& watch : watches_) {
    if (watch.fd == fd) {
      watch.handler = std::move(handler);
      watch.generation = ++generation_;
      return;
    }
  }
  watches_.push_back(Watch{fd, ++generation_, std::move(handler)});
}

void EventLoop::unwatch(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(watches_, [fd](const Watch& watch) { return watch.fd == fd; });
}

bool EventLoop::runOnce(std::chrono::milliseconds timeout) {
  std::vector<Watch> round;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    round = watches_;
  }
  if (round.empty()) {
    return false;
  }
  std::vector<pollfd> entries;
  entries.reserve(round.size() + 1);
  // Same order as `round`, so index i names one descriptor in both; the eventfd goes last to keep
  // it so.
  for (const Watch& watch : round) {
    entries.push_back(pollfd{watch.fd, POLLIN, 0});
  }
  if (wake_) {
    entries.push_back(pollfd{wake_.get(), POLLIN, 0});
  }
  int n = ::poll(entries.data(), entries.size(), static_cast<int>(timeout.count()));
  if (n <= 0) {
    return true;  // timed out or interrupted: the caller goes round again
  }
  if (wake_ && entries.back().revents != 0) {
    std::uint64_t count;
    while (::read(wake_.get(), &count, sizeof(count)) > 0) {
    }
    stopping_ = true;
  }
  for (std::size_t i = 0; i < round.size(); ++i) {
    if (entries[i].revents == 0) {
      continue;
    }
    bool current = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Descriptor numbers are reused: if 7 was copied with generation 3 and an earlier handler
      // watched 7 anew as generation 4, the copy no longer matches.
      current = std::any_of(watches_.begin(), watches_.end(), [&](const Watch& watch) {
        return watch.fd == round[i].fd && watch.generation == round[i].generation;
      });
    }
    // A handler unwatched (or replaced) by an earlier one in this round is not called: its
    // descriptor may already belong to something else.
    if (current) {
      (*round[i].handler)();
    }
  }
  return true;
}

void EventLoop::run() {
  // A stop() that no round has read yet survives this reset, because the eventfd keeps its count
  // until read.
  stopping_ = false;
  while (!stopping_) {
    if (!runOnce(std::chrono::milliseconds(-1))) {
      return;
    }
  }
}

void EventLoop::stop() {
  if (wake_) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof(one));
  }
}

}  // namespace qb::platform::connection
