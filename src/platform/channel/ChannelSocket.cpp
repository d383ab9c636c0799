// Packets over the registry's SOCK_SEQPACKET sockets: sending one with its files, receiving
// one and taking every file that came with it.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/channel/Channel.h"
#include "platform/channel/ChannelLayout.h"

namespace qb::platform::channel {

using detail::storeU32;

namespace {

// Small packets are copied out of the thread's receive buffer so that keeping one does not pin
// a buffer of kMaxPacketSize.
constexpr std::size_t kCopyOutLimit = 4096;

std::int32_t sendVector(int connection, std::span<const iovec> parts, std::span<const int> files) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(parts.data());
  msg.msg_iovlen = parts.size();
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
  if (files.size() > kMaxDescriptors) {
    return kSendInvalidHeader;
  }
  if (!files.empty()) {
    std::memset(control, 0, sizeof(control));
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * files.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * files.size());
    std::memcpy(CMSG_DATA(c), files.data(), sizeof(int) * files.size());
  }
  for (;;) {
    if (::sendmsg(connection, &msg, MSG_NOSIGNAL) >= 0) {
      return 0;
    }
    if (errno == EINTR) {
      continue;
    }
    return errno == EMSGSIZE ? kSendInvalidHeader : kSendFailed;
  }
}

}  // namespace

std::int32_t sendMessage(int connection, const OutgoingMessage& message) {
  detail::Layout layout;
  if (std::int32_t status = detail::layOut(message, &layout); status != 0) {
    return status;
  }
  iovec parts[1 + kMaxDescriptors];
  std::size_t partCount = 0;
  parts[partCount++] = iovec{layout.prefix.data(), layout.prefix.size()};
  for (const auto& buffer : layout.inlineBuffers) {
    if (!buffer.empty()) {
      parts[partCount++] =
          iovec{const_cast<std::uint8_t*>(buffer.data()), buffer.size()};  // sendmsg only reads
    }
  }
  int files[kMaxDescriptors];
  for (std::size_t i = 0; i < layout.files.size(); ++i) {
    files[i] = layout.files[i].get();
  }
  return sendVector(connection, std::span<const iovec>(parts, partCount),
                    std::span<const int>(files, layout.files.size()));
}

std::int32_t sendPacket(int connection, std::span<const std::uint8_t> bytes,
                        std::span<const int> files) {
  iovec part{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  return sendVector(connection, std::span<const iovec>(&part, 1), files);
}

ReceiveResult receivePacket(int connection) {
  thread_local std::shared_ptr<std::vector<std::uint8_t>> scratch;
  if (!scratch || scratch.use_count() > 1) {
    scratch = std::make_shared<std::vector<std::uint8_t>>(kMaxPacketSize);
  }
  ReceiveResult result;
  iovec part{scratch->data(), scratch->size()};
  msghdr msg{};
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n;
  for (;;) {
    n = ::recvmsg(connection, &msg, MSG_CMSG_CLOEXEC);
    if (n >= 0 || errno != EINTR) {
      break;
    }
  }
  if (n < 0) {
    if (errno == ECONNRESET) {
      n = 0;  // the peer went away: the same as an orderly close
    } else {
      result.status = kReceiveFailed;
      return result;
    }
  }
  // Take ownership of every passed file first, so each error below closes them all.
  std::vector<UniqueFd> files;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
      continue;
    }
    const std::size_t fdCount = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < fdCount; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      files.emplace_back(fd);
    }
  }
  if ((msg.msg_flags & MSG_CTRUNC) != 0) {
    result.status = kReceiveControlTruncated;
    return result;
  }
  if ((msg.msg_flags & MSG_TRUNC) != 0) {
    result.status = kReceiveTooLarge;
    return result;
  }
  if (n == 0) {
    std::vector<std::uint8_t> notice(kHeaderSize, 0);
    storeU32(notice.data(), static_cast<std::uint32_t>(kPeerGoneNoticeId));
    storeU32(notice.data() + 4, kHeaderSize);
    result.packet = Packet::fromBytes(std::move(notice));
    result.peerGone = true;
    return result;
  }
  const auto length = static_cast<std::size_t>(n);
  if (length <= kCopyOutLimit) {
    result.packet = Packet::fromBytes(
        std::vector<std::uint8_t>(scratch->begin(), scratch->begin() + static_cast<long>(length)));
  } else {
    result.packet.bytes = std::span<const std::uint8_t>(scratch->data(), length);
    result.packet.storage = scratch;
  }
  result.packet.files = std::move(files);
  return result;
}

}  // namespace qb::platform::channel
