/*
 * Moves whole frames over a SOCK_SEQPACKET socket, one record each. Sending picks the form by
 * size: a small frame follows its header in the record, a larger one goes into a sealed memfd
 * whose descriptor accompanies the header. Receiving takes one record without blocking, has
 * parseRecord() check it, and then returns the inline bytes or reads the memfd. The bytes are not
 * decoded here, and the caller keeps ownership of the socket.
 */
#include "platform/connection/FramedSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/base/PassedDescriptors.h"
#include "platform/base/SealedMemory.h"
#include "platform/base/SystemError.h"
#include "platform/base/UniqueFd.h"
#include "platform/connection/Frame.h"

namespace qb::platform::connection {
namespace {

// Header and body go out as two parts of one message, which spares copying them together. iovec
// has no const form, hence the casts; sending only reads the bytes. Returns 0 or an errno value,
// and a negative `descriptor` means none is passed.
int sendRecord(int socket, std::span<const std::uint8_t> header, std::span<const std::uint8_t> body,
               int descriptor) {
  iovec parts[2];
  parts[0].iov_base = const_cast<std::uint8_t*>(header.data());
  parts[0].iov_len = header.size();
  parts[1].iov_base = const_cast<std::uint8_t*>(body.data());
  parts[1].iov_len = body.size();
  return sendWithDescriptors(
      socket, std::span<const iovec>(parts, body.empty() ? 1 : 2),
      descriptor >= 0 ? std::span<const int>(&descriptor, 1) : std::span<const int>());
}

// The frame of a received memfd: sealed, of exactly the announced size.
Expected<std::vector<std::uint8_t>, ReceiveError> readSealed(UniqueFd file, std::uint64_t length) {
  auto bytes = readSealedMemory(std::move(file), length);
  if (bytes) {
    return std::move(*bytes);
  }
  switch (bytes.error()) {
    case SealedMemoryError::NotSealed:
      return Unexpected(
          ReceiveError{ReceiveStatus::Malformed, 0, "out-of-line frame is not a sealed memfd"});
    case SealedMemoryError::WrongSize:
      return Unexpected(ReceiveError{ReceiveStatus::Malformed, 0,
                                     "out-of-line frame size does not match its record"});
    case SealedMemoryError::ReadFailed:
      break;
  }
  return Unexpected(
      ReceiveError{ReceiveStatus::Failed, EIO, "reading an out-of-line frame failed"});
}

}  // namespace

Expected<void, std::error_code> sendFrameBytes(int socket, std::span<const std::uint8_t> frame) {
  if (frame.empty() || frame.size() > kMaxFrameBytes) {
    return errnoFailure(EMSGSIZE);
  }
  int error = 0;
  // A frame of 49152 bytes still goes inline, as a record of 49168; one byte more takes the memfd.
  if (frame.size() <= kMaxInlineFrameBytes) {
    auto header = encodeRecordHeader(RecordForm::Inline, frame.size());
    error = sendRecord(socket, header, frame, -1);
  } else {
    // Has to stay open until sendRecord() returns; from then on the message in flight holds its
    // own reference.
    UniqueFd memory = makeSealedMemory(frame, "quorbis-frame");
    if (!memory) {
      return errnoFailure(errno != 0 ? errno : EIO);
    }
    auto header = encodeRecordHeader(RecordForm::OutOfLine, frame.size());
    error = sendRecord(socket, header, {}, memory.get());
  }
  if (error != 0) return errnoFailure(error);
  return {};
}

Expected<std::vector<std::uint8_t>, ReceiveError> receiveFrameBytes(int socket) {
  // One byte more than the largest record, so that an oversized one shows as truncated.
  std::vector<std::uint8_t> buffer(kRecordHeaderBytes + kMaxInlineFrameBytes + 1);
  // Every descriptor that came along is owned before anything can fail, so none leaks.
  ReceivedPacket packet = receiveWithDescriptors(socket, buffer, 4, MSG_DONTWAIT);
  if (packet.error != 0) {
    if (packet.error == ECONNRESET || packet.error == EPIPE) {
      return Unexpected(ReceiveError{ReceiveStatus::Closed, packet.error, "connection reset"});
    }
    return Unexpected(ReceiveError{ReceiveStatus::Failed, packet.error, "receiving failed"});
  }
  std::vector<UniqueFd>& descriptors = packet.files;
  const std::size_t received = packet.length;
  // Zero bytes that come with a descriptor are not an end of stream; they go on to parseRecord(),
  // which refuses them as shorter than a header.
  if (received == 0 && descriptors.empty()) {
    // SOCK_SEQPACKET gives 0 bytes only at the end of the stream: we never send empty records.
    return Unexpected(ReceiveError{ReceiveStatus::Closed, 0, "connection closed"});
  }
  if (packet.truncated || packet.filesTruncated) {
    return Unexpected(ReceiveError{ReceiveStatus::Malformed, 0, "record too large"});
  }
  if (descriptors.size() > 1) {
    return Unexpected(ReceiveError{ReceiveStatus::Malformed, 0, "record with several descriptors"});
  }
  std::span<const std::uint8_t> record(buffer.data(), received);
  auto header = parseRecord(record, !descriptors.empty());
  if (!header) {
    return Unexpected(ReceiveError{ReceiveStatus::Malformed, 0, header.error().message});
  }
  if (header->form == RecordForm::Inline) {
    // Cuts the unused tail first, then the header, so that exactly the frame remains in the same
    // buffer.
    buffer.resize(received);
    buffer.erase(buffer.begin(), buffer.begin() + kRecordHeaderBytes);
    return buffer;
  }
  // front() exists here, because parseRecord() refuses an out-of-line record that came without a
  // descriptor.
  return readSealed(std::move(descriptors.front()), header->length);
}

Expected<bool, std::error_code> waitReadable(int socket, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  pollfd entry{socket, POLLIN, 0};
  // A negative timeout goes to poll() as it is and waits without limit; the deadline is then not
  // consulted.
  int wait = timeoutMs;
  for (;;) {
    int n = ::poll(&entry, 1, wait);
    if (n >= 0) {
      return n > 0;
    }
    if (errno != EINTR) {
      return errnoFailure(errno);
    }
    // After a signal only the remainder is waited for: with 500 ms asked and 200 gone, the next
    // poll() gets 300. Restarting with the full time would let repeated signals stretch the wait
    // without end.
    if (timeoutMs >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
  }
}

void setSendTimeout(int socket, int timeoutMs) {
  timeval limit{};
  // 2500 ms becomes 2 s and 500000 µs. A timeout of 0 sets no limit at all, as SO_SNDTIMEO defines
  // it.
  limit.tv_sec = timeoutMs / 1000;
  limit.tv_usec = (timeoutMs % 1000) * 1000;
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
}

}  // namespace qb::platform::connection
