// Packets over the registry's SOCK_SEQPACKET sockets: sending one with its files, receiving
// one and taking every file that came with it.
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/base/PassedDescriptors.h"
#include "platform/channel/Channel.h"
#include "platform/channel/ChannelLayout.h"

namespace qb::platform::channel {

using detail::storeU32;

namespace {

// Small packets are copied out of the thread's receive buffer so that keeping one does not pin
// a buffer of kMaxPacketSize.
constexpr std::size_t kCopyOutLimit = 4096;
static_assert(kMaxDescriptors <= kMaxPassedDescriptors);

std::int32_t sendVector(int connection, std::span<const iovec> parts, std::span<const int> files) {
  if (files.size() > kMaxDescriptors) {
    return kSendInvalidHeader;
  }
  const int error = sendWithDescriptors(connection, parts, files);
  if (error == 0) {
    return 0;
  }
  return error == EMSGSIZE ? kSendInvalidHeader : kSendFailed;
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
  ReceivedPacket received = receiveWithDescriptors(connection, *scratch, kMaxDescriptors);
  if (received.error != 0 && received.error != ECONNRESET) {
    result.status = kReceiveFailed;
    return result;
  }
  // A reset is the peer going away, the same as an orderly close.
  const std::size_t n = received.error == ECONNRESET ? 0 : received.length;
  // Every passed file is owned by `received` already, so each error below closes them all.
  if (received.filesTruncated) {
    result.status = kReceiveControlTruncated;
    return result;
  }
  if (received.truncated) {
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
  const std::size_t length = n;
  if (length <= kCopyOutLimit) {
    result.packet = Packet::fromBytes(
        std::vector<std::uint8_t>(scratch->begin(), scratch->begin() + static_cast<long>(length)));
  } else {
    result.packet.bytes = std::span<const std::uint8_t>(scratch->data(), length);
    result.packet.storage = scratch;
  }
  result.packet.files = std::move(received.files);
  return result;
}

}  // namespace qb::platform::channel
