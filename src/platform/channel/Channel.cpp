/*
 * Turns messages into single packets and checks the packets that come back. On the way out, layOut
 * writes header, descriptors and body into one block and chooses for each buffer between inline
 * bytes and a sealed memfd; sendMessage then gathers the pieces for sendVector, while assemble
 * joins them into a Packet. On the way in, receivePacket collects bytes and passed files, and
 * openFrame checks them and hands out views. exchange and sendOneWay work on thread-local
 * connections, so a request and its reply use the same socket without a lock.
 */
#include "platform/channel/Channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/base/SealedMemory.h"
#include "platform/registry/ServiceRegistry.h"

namespace qb::platform::channel {
namespace {

// The load and store helpers copy bytes without swapping them, so the wire format depends on this.
static_assert(std::endian::native == std::endian::little,
              "the channel's integers are little-endian, the natural order of its hosts");

// openFrame refuses a descriptor with a bit outside this mask. kSenderReleases is accepted
// although layOut never sets it.
constexpr std::uint32_t kKnownOptions = kKindMask | kCopyMask | kSenderReleases | kPlacedInline;
// Small packets are copied out of the thread's receive buffer so that keeping one does not pin
// a buffer of kMaxPacketSize.
constexpr std::size_t kCopyOutLimit = 4096;

// Uses memcpy because fields need not be aligned: the first descriptor starts at byte 24 + 4 = 28,
// which is no multiple of 8 for its 64-bit address.
std::uint32_t loadU32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

std::uint64_t loadU64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

void storeU32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, sizeof(v)); }
void storeU64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, sizeof(v)); }

// Checks and maps one received memfd of `claimed` bytes; the file is closed either way.
std::optional<FrameError> mapSealed(UniqueFd file, std::uint32_t claimed, ReceivedBuffer* out) {
  auto mapped = mapSealedMemory(std::move(file), claimed);
  if (!mapped) {
    switch (mapped.error()) {
      case SealedMemoryError::NotSealed:
        return FrameError::UnsealedBuffer;
      case SealedMemoryError::WrongSize:
        return FrameError::ShortBuffer;
      case SealedMemoryError::ReadFailed:
        return FrameError::MappingFailed;
    }
  }
  // For a claim of 0 the owner is null and the span empty, as there is no mapping to keep alive.
  out->owner = std::move(mapped->owner);
  out->bytes = mapped->bytes;
  return std::nullopt;
}

// Where each buffer of an outgoing message goes.
struct Layout {
  std::vector<std::uint8_t> prefix;  // header, descriptors, body
  std::vector<UniqueFd> files;
  // Views of the caller's buffers, not copies, so those must outlive the layout.
  std::vector<std::span<const std::uint8_t>> inlineBuffers;
  std::size_t packetSize = 0;
};

// Fills layout->prefix and gives each buffer its place; returns 0 or a transport status. cursor is
// the packet length so far. With a 100-byte body and one 10-byte buffer, size is 24 + 20 + 100 =
// 144, the buffer goes inline at address 144 and packetSize becomes 154, while the header still
// says 144. After a failure the layout may be half filled and must not be sent.
std::int32_t layOut(const OutgoingMessage& message, Layout* layout) {
  const std::size_t count = message.buffers.size();
  if ((!message.carriesBuffers && count != 0) || count > kMaxDescriptors) {
    return kSendInvalidHeader;
  }
  const std::size_t descriptorBytes =
      message.carriesBuffers ? kDescriptorCountSize + kDescriptorSize * count : 0;
  const std::size_t size = kHeaderSize + descriptorBytes + message.body.size();
  if (size > kMaxPacketSize) {
    return kSendInvalidHeader;
  }
  layout->prefix.assign(size, 0);
  std::uint8_t* p = layout->prefix.data();
  storeU32(p + 0, static_cast<std::uint32_t>(message.id));
  storeU32(p + 4, static_cast<std::uint32_t>(size));
  storeU32(p + 8, message.carriesBuffers ? kCarriesBuffers : 0);
  storeU32(p + 12, message.destination);
  storeU32(p + 16, message.reply);
  storeU32(p + 20, 0);
  std::size_t cursor = size;
  if (message.carriesBuffers) {
    storeU32(p + kHeaderSize, static_cast<std::uint32_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
      const std::span<const std::uint8_t> buffer = message.buffers[i];
      // The descriptor's size field has 32 bits, so a longer buffer would be recorded with a
      // wrapped length.
      if (buffer.size() > UINT32_MAX) {
        return kSendInvalidData;
      }
      std::uint8_t* d = p + kHeaderSize + kDescriptorCountSize + i * kDescriptorSize;
      std::uint32_t options = kOutOfLineOptions;
      std::uint64_t address;
      // The subtraction cannot wrap: size was capped at kMaxPacketSize, which equals
      // kInlinePacketLimit, and raising only the former would break this. An empty buffer always
      // passes, so it never costs a memfd. A buffer that does not fit leaves cursor alone, so a
      // later, smaller one may still go inline.
      if (buffer.size() <= kInlineBufferLimit && buffer.size() <= kInlinePacketLimit - cursor) {
        options |= kPlacedInline;
        address = cursor;
        cursor += buffer.size();
        layout->inlineBuffers.push_back(buffer);
      } else {
        UniqueFd file = makeSealedBuffer(buffer);
        if (!file) {
          return kSendInvalidData;
        }
        address = layout->files.size();
        layout->files.push_back(std::move(file));
      }
      storeU64(d, address);
      storeU32(d + 8, options);
      storeU32(d + 12, static_cast<std::uint32_t>(buffer.size()));
    }
  }
  if (!message.body.empty()) {
    std::memcpy(p + kHeaderSize + descriptorBytes, message.body.data(), message.body.size());
  }
  if (cursor > kMaxPacketSize) {
    return kSendInvalidHeader;
  }
  layout->packetSize = cursor;
  return 0;
}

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
    // CMSG_SPACE includes the trailing padding and CMSG_LEN does not; the receiver derives the
    // number of files from cmsg_len, so the two must not be swapped.
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * files.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * files.size());
    std::memcpy(CMSG_DATA(c), files.data(), sizeof(int) * files.size());
  }
  for (;;) {
    // MSG_NOSIGNAL makes a vanished peer an EPIPE error instead of a SIGPIPE, which by default
    // ends the process. A sequenced packet goes out whole or not at all, so there is no partial
    // send to resume.
    if (::sendmsg(connection, &msg, MSG_NOSIGNAL) >= 0) {
      return 0;
    }
    if (errno == EINTR) {
      continue;
    }
    // EMSGSIZE means nothing was queued and the socket still works, so it maps to a status that
    // keepsConnection accepts; other errors give the connection up.
    return errno == EMSGSIZE ? kSendInvalidHeader : kSendFailed;
  }
}

struct ThreadConnection {
  std::uint32_t handle;
  UniqueFd fd;
};

// Owns the calling thread's connections, at most one per handle. No other thread reaches the list,
// so it needs no lock.
std::vector<ThreadConnection>& threadConnections() {
  thread_local std::vector<ThreadConnection> connections;
  return connections;
}

// Numbers start at 1 because sendOneWay writes 0 as its reply endpoint. A thread draws its number
// on first use and keeps it.
std::uint32_t threadReplyEndpoint() {
  static std::atomic<std::uint32_t> next{1};
  thread_local const std::uint32_t mine = next.fetch_add(1);
  return mine;
}

}  // namespace

Packet Packet::fromBytes(std::vector<std::uint8_t> bytes) {
  Packet packet;
  auto storage = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  packet.bytes = std::span<const std::uint8_t>(storage->data(), storage->size());
  packet.storage = std::move(storage);
  return packet;
}

std::optional<Header> readHeader(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) {
    return std::nullopt;
  }
  const std::uint8_t* p = bytes.data();
  Header h;
  h.id = static_cast<std::int32_t>(loadU32(p));
  h.size = loadU32(p + 4);
  h.flags = loadU32(p + 8);
  h.destination = loadU32(p + 12);
  h.reply = loadU32(p + 16);
  h.reserved = loadU32(p + 20);
  return h;
}

// Works in two passes: every descriptor is checked against the packet and the number of files
// before the first file is mapped. The packet is taken by value, so files not yet handed to
// mapSealed close on any return. On failure result.frame stays empty.
FrameResult openFrame(Packet packet) {
  FrameResult result;
  auto fail = [&](FrameError error) {
    result.error = error;
    return std::move(result);
  };
  const std::span<const std::uint8_t> bytes = packet.bytes;
  const std::optional<Header> header = readHeader(bytes);
  // The packet may be longer than header->size, by its inline buffers, but not shorter.
  if (!header || header->size < kHeaderSize || header->size > bytes.size()) {
    return fail(FrameError::Truncated);
  }
  Frame frame;
  frame.header = *header;
  frame.storage = packet.storage;
  if (header->flags != 0 && header->flags != kCarriesBuffers) {
    return fail(FrameError::BadDescriptors);
  }
  if (header->flags == 0) {
    if (bytes.size() != header->size) {
      return fail(FrameError::BadDescriptors);  // bytes after the message that nothing names
    }
    if (!packet.files.empty()) {
      return fail(FrameError::UnexpectedFiles);
    }
    frame.body = bytes.subspan(kHeaderSize, header->size - kHeaderSize);
    result.frame = std::move(frame);
    return result;
  }
  if (header->size < kHeaderSize + kDescriptorCountSize) {
    return fail(FrameError::Truncated);
  }
  const std::uint32_t count = loadU32(bytes.data() + kHeaderSize);
  // Bounding count first keeps the sizes below small: descriptorsEnd is at most 24 + 4 + 16 * 8 =
  // 156.
  if (count > kMaxDescriptors) {
    return fail(FrameError::BadDescriptors);
  }
  const std::size_t descriptorsEnd = kHeaderSize + kDescriptorCountSize + kDescriptorSize * count;
  if (descriptorsEnd > header->size) {
    return fail(FrameError::Truncated);
  }
  // First every claim against the packet and the files, then the files themselves.
  std::size_t cursor = header->size;
  std::size_t fileIndex = 0;
  frame.descriptors.resize(count);
  frame.buffers.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* d = bytes.data() + kHeaderSize + kDescriptorCountSize + i * kDescriptorSize;
    Descriptor& descriptor = frame.descriptors[i];
    descriptor.address = loadU64(d);
    descriptor.options = loadU32(d + 8);
    descriptor.size = loadU32(d + 12);
    if ((descriptor.options & ~kKnownOptions) != 0 ||
        (descriptor.options & kKindMask) != kKindOutOfLineBytes ||
        (descriptor.options & kCopyMask) != kCopyVirtual) {
      return fail(FrameError::BadDescriptors);
    }
    if ((descriptor.options & kPlacedInline) != 0) {
      // Inline buffers must follow the message without gap, overlap or reordering. With a size of
      // 144 and a first inline buffer of 10 bytes, its address must be 144 and the next one's 154.
      // After the loop, cursor must land exactly on the packet's end.
      if (descriptor.address != cursor) {
        return fail(FrameError::BadDescriptors);
      }
      // cursor starts at header->size and grows only by sizes checked here, so it stays within the
      // packet and the subtraction cannot wrap.
      if (descriptor.size > bytes.size() - cursor) {
        return fail(FrameError::Truncated);
      }
      frame.buffers[i].bytes = bytes.subspan(cursor, descriptor.size);
      frame.buffers[i].owner = packet.storage;
      cursor += descriptor.size;
    } else {
      // Files are named once each, in the order they were passed, so two descriptors cannot share
      // one.
      if (descriptor.address != fileIndex) {
        return fail(FrameError::BadDescriptors);
      }
      if (fileIndex >= packet.files.size()) {
        return fail(FrameError::UnexpectedFiles);
      }
      ++fileIndex;
    }
  }
  if (cursor != bytes.size()) {
    return fail(FrameError::BadDescriptors);
  }
  if (fileIndex != packet.files.size()) {
    return fail(FrameError::UnexpectedFiles);
  }
  fileIndex = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if ((frame.descriptors[i].options & kPlacedInline) != 0) {
      continue;
    }
    if (auto error = mapSealed(std::move(packet.files[fileIndex]), frame.descriptors[i].size,
                               &frame.buffers[i])) {
      return fail(*error);
    }
    ++fileIndex;
  }
  frame.body = bytes.subspan(descriptorsEnd, header->size - descriptorsEnd);
  result.frame = std::move(frame);
  return result;
}

std::optional<Packet> assemble(const OutgoingMessage& message, std::int32_t* status) {
  Layout layout;
  const std::int32_t laid = layOut(message, &layout);
  if (status != nullptr) {
    *status = laid;
  }
  if (laid != 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes = std::move(layout.prefix);
  bytes.reserve(layout.packetSize);
  for (const auto& buffer : layout.inlineBuffers) {
    bytes.insert(bytes.end(), buffer.begin(), buffer.end());
  }
  Packet packet = Packet::fromBytes(std::move(bytes));
  packet.files = std::move(layout.files);
  return packet;
}

// Sends the packet assemble would build, but gathers inline buffers straight from the caller's
// memory instead of joining them first. layout must live until sendVector returns, since it owns
// the prefix and the memfds; after that the queued packet holds its own references to the files.
std::int32_t sendMessage(int connection, const OutgoingMessage& message) {
  Layout layout;
  if (std::int32_t status = layOut(message, &layout); status != 0) {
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

// Nothing checks that the bytes form a message; only the file count and the socket's own limits
// apply.
std::int32_t sendPacket(int connection, std::span<const std::uint8_t> bytes,
                        std::span<const int> files) {
  iovec part{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  return sendVector(connection, std::span<const iovec>(&part, 1), files);
}

ReceiveResult receivePacket(int connection) {
  thread_local std::shared_ptr<std::vector<std::uint8_t>> scratch;
  // A packet above kCopyOutLimit shares this buffer. While one is still held, the count is above 1
  // and a new buffer is made, because receiving into the old one would overwrite bytes that a
  // Packet or Frame still shows.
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
    // cmsg_len covers header and data: for two files, CMSG_LEN(8) - CMSG_LEN(0) is 8 bytes, and 8
    // / 4 gives 2.
    const std::size_t fdCount = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < fdCount; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      files.emplace_back(fd);
    }
  }
  // With either truncation flag the kernel has dropped part of what was sent, so the packet is
  // refused rather than passed on incomplete.
  if ((msg.msg_flags & MSG_CTRUNC) != 0) {
    result.status = kReceiveControlTruncated;
    return result;
  }
  if ((msg.msg_flags & MSG_TRUNC) != 0) {
    result.status = kReceiveTooLarge;
    return result;
  }
  // The notice has size 24 and flags 0, so openFrame takes it as a message with an empty body.
  // peerGone tells it apart from a real message that carries the same id.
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

// The descriptor returned still belongs to the thread's list: a caller must not close it, nor use
// it after the handle's connection is discarded or replaced. *status is written only on failure.
int threadConnection(std::uint32_t handle, std::int32_t* status) {
  for (const ThreadConnection& c : threadConnections()) {
    if (c.handle == handle) {
      return c.fd.get();
    }
  }
  registry::ConnectResult connected = registry::connectToHandle(handle);
  if (!connected.connection) {
    if (status != nullptr) {
      *status = kSendInvalidDestination;
    }
    return -1;
  }
  const int fd = connected.connection.get();
  threadConnections().push_back(ThreadConnection{handle, std::move(connected.connection)});
  return fd;
}

// The old entry goes first, so a handle never has two. An invalid connection therefore leaves
// none, and the next request connects anew.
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

ReceiveResult exchange(std::uint32_t handle, OutgoingMessage message) {
  ReceiveResult result;
  const int fd = threadConnection(handle, &result.status);
  if (fd < 0) {
    return result;
  }
  // message is this function's own copy, so the caller's fields stay as they were; its spans still
  // refer to the caller's memory.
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
  // Any receive failure drops the connection. Replies are not matched to requests here, so one
  // arriving late on a kept socket would be taken for the answer to the next request.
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
  // A message that could not be laid out never reached the socket, so the connection stays for the
  // next call.
  if (status != 0 && !keepsConnection(status)) {
    discardThreadConnection(handle);
  }
  return status;
}

UniqueFd makeSealedBuffer(std::span<const std::uint8_t> bytes) {
  return makeSealedMemory(bytes, "quorbis-buffer");
}

}  // namespace qb::platform::channel
