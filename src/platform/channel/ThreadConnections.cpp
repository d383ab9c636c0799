// Each thread's own connection per endpoint, and the request/reply exchange on it.
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include "platform/channel/Channel.h"
#include "platform/registry/ServiceRegistry.h"

namespace qb::platform::channel {
namespace {

// Owns its socket, so erasing an entry closes the connection.
struct ThreadConnection {
  std::uint32_t handle;
  UniqueFd fd;
};

// The table is per thread, so it needs no lock, and its connections close when the thread ends.
std::vector<ThreadConnection>& threadConnections() {
  thread_local std::vector<ThreadConnection> connections;
  return connections;
}

// Numbers are handed out from 1 on a thread's first call and then kept; sendOneWay sends 0
// instead.
std::uint32_t threadReplyEndpoint() {
  static std::atomic<std::uint32_t> next{1};
  thread_local const std::uint32_t mine = next.fetch_add(1);
  return mine;
}

// Whether a kept connection was closed by the peer while it was not in use (an agent closes
// connections that stay idle): between exchanges nothing is due to arrive, so anything readable
// there is the close.
bool closedWhileIdle(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  // With a zero timeout poll returns at once. A poll error also counts as closed, which costs no
  // more than a new connection.
  return n != 0;
}

}  // namespace

// Returns a descriptor the thread's table still owns: callers must not close it, and it is gone
// once the handle is discarded. On failure the result is -1.
int threadConnection(std::uint32_t handle, std::int32_t* status) {
  auto& connections = threadConnections();
  for (auto it = connections.begin(); it != connections.end(); ++it) {
    if (it->handle == handle) {
      if (!closedWhileIdle(it->fd.get())) return it->fd.get();
      connections.erase(it);
      break;
    }
  }
  registry::ConnectResult connected = registry::connectToHandle(handle);
  if (!connected.connection) {
    if (status != nullptr) {
      *status = kSendInvalidDestination;
    }
    return -1;
  }
  // Read before the move below empties connected.connection.
  const int fd = connected.connection.get();
  threadConnections().push_back(ThreadConnection{handle, std::move(connected.connection)});
  return fd;
}

// Discarding first keeps at most one entry per handle; an empty connection therefore just removes
// the old one.
void adoptThreadConnection(std::uint32_t handle, UniqueFd connection) {
  discardThreadConnection(handle);
  if (connection) {
    threadConnections().push_back(ThreadConnection{handle, std::move(connection)});
  }
}

void discardThreadConnection(std::uint32_t handle) {
  auto& connections = threadConnections();
  for (auto it = connections.begin(); it != connections.end(); ++it) {
    if (it->handle == handle) {
      connections.erase(it);
      return;
    }
  }
}

// Sends one request and waits for one packet, overwriting the destination and reply fields of its
// own copy of the message.
ReceiveResult exchange(std::uint32_t handle, OutgoingMessage message) {
  ReceiveResult result;
  const int fd = threadConnection(handle, &result.status);
  if (fd < 0) {
    return result;
  }
  message.destination = handle;
  message.reply = threadReplyEndpoint();
  result.status = sendMessage(fd, message);
  if (result.status != 0) {
    if (!keepsConnection(result.status)) {
      discardThreadConnection(handle);
    }
    return result;
  }
  result = receivePacket(fd);
  // After a failed receive the reply might still arrive, and on a kept connection the next
  // exchange would take it for its own.
  if (result.status != 0 || result.peerGone) {
    discardThreadConnection(handle);
  }
  return result;
}

std::int32_t sendOneWay(std::uint32_t handle, OutgoingMessage message) {
  std::int32_t status = 0;
  const int fd = threadConnection(handle, &status);
  if (fd < 0) {
    return status;
  }
  message.destination = handle;
  message.reply = 0;
  status = sendMessage(fd, message);
  if (status != 0 && !keepsConnection(status)) {
    discardThreadConnection(handle);
  }
  return status;
}

}  // namespace qb::platform::channel
