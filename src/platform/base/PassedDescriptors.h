// One packet on a SOCK_SEQPACKET socket with descriptors passed along (SCM_RIGHTS). A receiver
// owns every descriptor that came before it looks at anything else, so that no error path can
// leave one open; they arrive close-on-exec.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/UniqueFd.h"

namespace qb::platform {

/// The most descriptors one packet passes or takes.
inline constexpr std::size_t kMaxPassedDescriptors = 8;

/// Sends `parts` as one packet with `files` (at most kMaxPassedDescriptors), without SIGPIPE and
/// retrying on EINTR. 0, or errno (EMSGSIZE also for too many files).
int sendWithDescriptors(int socket, std::span<const iovec> parts, std::span<const int> files);

struct ReceivedPacket {
  int error = 0;  ///< errno of the receive, 0 when something (or the end) came
  std::size_t length = 0;
  bool truncated = false;  ///< the packet was larger than the buffer
  /// More descriptors came than `maxFiles`; those that fit are in `files`, to be closed too.
  bool filesTruncated = false;
  std::vector<UniqueFd> files;
};

/// Receives one packet into `buffer`, taking up to `maxFiles` (at most kMaxPassedDescriptors)
/// passed descriptors. `flags` are added to the receive's (MSG_DONTWAIT, say).
ReceivedPacket receiveWithDescriptors(int socket, std::span<std::uint8_t> buffer,
                                      std::size_t maxFiles, int flags = 0);

}  // namespace qb::platform
