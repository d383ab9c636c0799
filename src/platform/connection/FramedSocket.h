// Sending and receiving frames over a connected SOCK_SEQPACKET socket: one record per frame,
// inline or with a sealed memfd (see Frame.h).
#pragma once

#include <quorbis/foundation/Expected.h>

#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace qb::platform::connection {

enum class ReceiveStatus {
  /// The peer closed its end (or the connection was reset).
  Closed,
  /// The peer sent something that is not a frame record: the connection cannot go on.
  Malformed,
  /// A system call failed (`error` holds errno); EAGAIN when nothing was waiting.
  Failed,
};

struct ReceiveError {
  ReceiveStatus status = ReceiveStatus::Failed;
  int error = 0;
  std::string message;
};

/// Sends one frame's bytes (at most kMaxFrameBytes, else EMSGSIZE). On failure errno: EPIPE when
/// the peer is gone, EAGAIN/EWOULDBLOCK when the peer stopped reading for longer than the
/// socket's send timeout.
Expected<void, std::error_code> sendFrameBytes(int socket, std::span<const std::uint8_t> frame);

/// Receives one record and returns its frame's bytes. Reads without blocking: call it when the
/// socket is readable.
Expected<std::vector<std::uint8_t>, ReceiveError> receiveFrameBytes(int socket);

/// Waits up to `timeoutMs` (negative: no limit) for `socket` to be readable. True readable (or
/// hung up: the next receive tells), false timed out; errno when the wait itself failed.
Expected<bool, std::error_code> waitReadable(int socket, int timeoutMs);

/// Bounds how long a send may block on a peer that does not read.
void setSendTimeout(int socket, int timeoutMs);

}  // namespace qb::platform::connection
