/*
 * Sends and receives one socket message at a time, with open descriptors carried in an SCM_RIGHTS
 * control block. Both directions reserve that block on the stack for the same maximum and hand
 * failures back as errno values. The receiver first moves the descriptors that arrived into owning
 * handles and only then fills in the length and the truncation flags.
 */
#include "platform/base/PassedDescriptors.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qb::platform {

int sendWithDescriptors(int socket, std::span<const iovec> parts, std::span<const int> files) {
  if (files.size() > kMaxPassedDescriptors) {
    return EMSGSIZE;
  }
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts.data());  // sendmsg only reads
  message.msg_iovlen = parts.size();
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(int) * kMaxPassedDescriptors)] = {};
  // Without files the control fields stay null and zero, so no empty SCM_RIGHTS header is sent.
  if (!files.empty()) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * files.size());
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * files.size());
    std::memcpy(CMSG_DATA(header), files.data(), sizeof(int) * files.size());
  }
  for (;;) {
    // MSG_NOSIGNAL: a peer that went away is an error to report, not a signal that kills us.
    if (::sendmsg(socket, &message, MSG_NOSIGNAL) >= 0) {
      return 0;
    }
    if (errno != EINTR) {
      return errno;
    }
  }
}

ReceivedPacket receiveWithDescriptors(int socket, std::span<std::uint8_t> buffer,
                                      std::size_t maxFiles, int flags) {
  ReceivedPacket received;
  maxFiles = std::min(maxFiles, kMaxPassedDescriptors);
  iovec part{buffer.data(), buffer.size()};
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(int) * kMaxPassedDescriptors)];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  // Room for one descriptor even when maxFiles is 0: one that comes unasked is then owned, closed
  // with the result and reported through filesTruncated.
  message.msg_controllen = CMSG_SPACE(sizeof(int) * std::max<std::size_t>(maxFiles, 1));
  ssize_t n;
  for (;;) {
    n = ::recvmsg(socket, &message, flags | MSG_CMSG_CLOEXEC);
    if (n >= 0 || errno != EINTR) {
      break;
    }
  }
  if (n < 0) {
    received.error = errno;
    return received;
  }
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
      continue;
    }
    // cmsg_len includes the header: on 64-bit Linux, 24 bytes less the 16 of CMSG_LEN(0) leave 8,
    // which is two descriptors.
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
      received.files.emplace_back(fd);
    }
  }
  received.length = static_cast<std::size_t>(n);
  received.truncated = (message.msg_flags & MSG_TRUNC) != 0;
  // The kernel's flag alone is not enough. CMSG_SPACE rounds up, so on 64-bit Linux room for one
  // descriptor takes two without MSG_CTRUNC; the count catches that.
  received.filesTruncated =
      (message.msg_flags & MSG_CTRUNC) != 0 || received.files.size() > maxFiles;
  return received;
}

}  // namespace qb::platform
