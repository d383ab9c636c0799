#include "platform/connection/FramedSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/base/SealedMemory.h"
#include "platform/base/UniqueFd.h"
#include "platform/connection/Frame.h"

namespace qb::platform::connection {
namespace {

int sendRecord(int socket, std::span<const std::uint8_t> header, std::span<const std::uint8_t> body,
               int descriptor) {
  iovec parts[2];
  parts[0].iov_base = const_cast<std::uint8_t*>(header.data());
  parts[0].iov_len = header.size();
  parts[1].iov_base = const_cast<std::uint8_t*>(body.data());
  parts[1].iov_len = body.size();
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = body.empty() ? 1 : 2;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (descriptor >= 0) {
    std::memset(control, 0, sizeof(control));
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header0 = CMSG_FIRSTHDR(&message);
    header0->cmsg_level = SOL_SOCKET;
    header0->cmsg_type = SCM_RIGHTS;
    header0->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header0), &descriptor, sizeof(int));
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

// The frame of a received memfd: sealed, of exactly the announced size.
Expected<std::vector<std::uint8_t>, ReceiveError> readSealed(UniqueFd file, std::uint64_t length) {
  auto bytes = readSealedMemory(std::move(file), length);
  if (bytes) {
    return std::move(*bytes);
  }
  switch (bytes.error()) {
    case SealedMemoryError::NotSealed:
      return Unexpected(ReceiveError{ReceiveStatus::Malformed, 0,
                                     "out-of-line frame is not a sealed memfd"});
    case SealedMemoryError::WrongSize:
      return Unexpected(ReceiveError{ReceiveStatus::Malformed, 0,
                                     "out-of-line frame size does not match its record"});
    case SealedMemoryError::ReadFailed:
      break;
  }
  return Unexpected(ReceiveError{ReceiveStatus::Failed, EIO, "reading an out-of-line frame failed"});
}

}  // namespace

int sendFrameBytes(int socket, std::span<const std::uint8_t> frame) {
  if (frame.empty() || frame.size() > kMaxFrameBytes) {
    return EMSGSIZE;
  }
  if (frame.size() <= kMaxInlineFrameBytes) {
    auto header = encodeRecordHeader(RecordForm::Inline, frame.size());
    return sendRecord(socket, header, frame, -1);
  }
  UniqueFd memory = makeSealedMemory(frame, "quorbis-frame");
  if (!memory) {
    return errno != 0 ? errno : EIO;
  }
  auto header = encodeRecordHeader(RecordForm::OutOfLine, frame.size());
  return sendRecord(socket, header, {}, memory.get());
}

Expected<std::vector<std::uint8_t>, ReceiveError> receiveFrameBytes(int socket) {
  // One byte more than the largest record, so that an oversized one shows as truncated.
  std::vector<std::uint8_t> buffer(kRecordHeaderBytes + kMaxInlineFrameBytes + 1);
  iovec part{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  ssize_t received;
  for (;;) {
    received = ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (received >= 0 || errno != EINTR) {
      break;
    }
  }
  if (received < 0) {
    if (errno == ECONNRESET || errno == EPIPE) {
      return Unexpected(ReceiveError{ReceiveStatus::Closed, errno, "connection reset"});
    }
    return Unexpected(ReceiveError{ReceiveStatus::Failed, errno, "receiving failed"});
  }
  // Take ownership of every descriptor that came along before anything can fail, so none leaks.
  std::vector<UniqueFd> descriptors;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
      std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
        descriptors.emplace_back(fd);
      }
    }
  }
  if (received == 0 && descriptors.empty()) {
    // SOCK_SEQPACKET gives 0 bytes only at the end of the stream: we never send empty records.
    return Unexpected(ReceiveError{ReceiveStatus::Closed, 0, "connection closed"});
  }
  if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
    return Unexpected(ReceiveError{ReceiveStatus::Malformed, 0, "record too large"});
  }
  if (descriptors.size() > 1) {
    return Unexpected(ReceiveError{ReceiveStatus::Malformed, 0, "record with several descriptors"});
  }
  std::span<const std::uint8_t> record(buffer.data(), static_cast<std::size_t>(received));
  auto header = parseRecord(record, !descriptors.empty());
  if (!header) {
    return Unexpected(ReceiveError{ReceiveStatus::Malformed, 0, header.error().message});
  }
  if (header->form == RecordForm::Inline) {
    buffer.resize(static_cast<std::size_t>(received));
    buffer.erase(buffer.begin(), buffer.begin() + kRecordHeaderBytes);
    return buffer;
  }
  return readSealed(std::move(descriptors.front()), header->length);
}

int waitReadable(int socket, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  pollfd entry{socket, POLLIN, 0};
  int wait = timeoutMs;
  for (;;) {
    int n = ::poll(&entry, 1, wait);
    if (n >= 0) {
      return n > 0 ? 1 : 0;
    }
    if (errno != EINTR) {
      return -errno;
    }
    if (timeoutMs >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
  }
}

void setSendTimeout(int socket, int timeoutMs) {
  timeval limit{};
  limit.tv_sec = timeoutMs / 1000;
  limit.tv_usec = (timeoutMs % 1000) * 1000;
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
}

}  // namespace qb::platform::connection
