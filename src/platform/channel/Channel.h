// The agent message channel: request/reply messages over the registry's SOCK_SEQPACKET sockets.
//
// A message is one packet:
//
//   header (24 bytes)            id (i32), size (u32), flags (u32), destination (u32),
//                                reply endpoint (u32), reserved (u32, zero)
//   when flags has kCarriesBuffers:
//     descriptor count (u32), then per buffer: address (u64), options (u32), size (u32)
//   the body                     whatever the routine puts there
//   inline buffer bytes          only for buffers placed inline, in descriptor order
//
// All integers are little-endian. `size` counts the header, descriptors and body, not the buffer
// bytes, so a message has the same size whichever way its buffers travel. A buffer travels either
// inline, right after the message in the same packet (small buffers: one copy, no extra calls), or
// as a memfd passed with SCM_RIGHTS and sealed against writing, shrinking and growing before it is
// sent, so that the sender can no longer change it. The descriptor's address field says where:
// the byte offset in the packet for an inline buffer, the index among the passed descriptors for a
// memfd. A receiver checks every descriptor against the packet and the passed files before it uses
// one, and accepts a memfd only when it carries the four seals (write, shrink, grow, and sealing
// itself) and is exactly as long as its descriptor claims.
//
// Each thread keeps its own connection per handle (its reply endpoint), so several threads may
// have requests in flight at once without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/base/UniqueFd.h"

namespace qb::platform::channel {

inline constexpr std::size_t kHeaderSize = 24;
inline constexpr std::size_t kDescriptorCountSize = 4;
inline constexpr std::size_t kDescriptorSize = 16;
/// The flag of a message that carries buffer descriptors.
inline constexpr std::uint32_t kCarriesBuffers = 0x80000000u;
/// The most descriptors a message may carry.
inline constexpr std::size_t kMaxDescriptors = 8;

// Descriptor options: the kind (bits 0-7), the copy method (bits 8-15), whether the sender gave
// up its copy (bit 16) and the placement (bit 24). Every other bit must be zero.
inline constexpr std::uint32_t kKindOutOfLineBytes = 0x1;
inline constexpr std::uint32_t kKindMask = 0xff;
inline constexpr std::uint32_t kCopyVirtual = 0x100;
inline constexpr std::uint32_t kCopyMask = 0xff00;
inline constexpr std::uint32_t kSenderReleases = 0x10000;
inline constexpr std::uint32_t kPlacedInline = 0x1000000;
/// The options the sender writes: out-of-line bytes, virtual copy, the sender keeps its copy.
inline constexpr std::uint32_t kOutOfLineOptions = kKindOutOfLineBytes | kCopyVirtual;

/// A buffer travels inline while the packet stays within this size (well below the sockets'
/// default send buffer), else as a sealed memfd: copying up to this much through the socket is
/// cheaper than making, sealing and mapping a memfd.
inline constexpr std::size_t kInlinePacketLimit = 160 * 1024;
/// A single buffer above this size never travels inline.
inline constexpr std::size_t kInlineBufferLimit = kInlinePacketLimit - 16 * 1024;
/// The largest packet a receiver takes.
inline constexpr std::size_t kMaxPacketSize = kInlinePacketLimit;

/// The id of the notice a receiver gets instead of a reply when the peer went away without
/// answering (its connection closed).
inline constexpr std::int32_t kPeerGoneNoticeId = 71;

// Transport statuses. The first three mean the message was not sent and the connection is still
// good; the others mean the connection is no longer usable.
inline constexpr std::int32_t kSendInvalidDestination =
    0x51420001;                                                 ///< no such endpoint (any more)
inline constexpr std::int32_t kSendInvalidData = 0x51420002;    ///< a buffer could not be prepared
inline constexpr std::int32_t kSendInvalidHeader = 0x51420003;  ///< message too large for a packet
inline constexpr std::int32_t kSendFailed = 0x51420010;
inline constexpr std::int32_t kReceiveFailed = 0x51420020;
inline constexpr std::int32_t kReceiveTooLarge = 0x51420021;  ///< packet larger than kMaxPacketSize
inline constexpr std::int32_t kReceiveControlTruncated = 0x51420022;  ///< too many passed files

/// True for the statuses after which the connection is kept.
constexpr bool keepsConnection(std::int32_t status) {
  return status == kSendInvalidDestination || status == kSendInvalidData ||
         status == kSendInvalidHeader;
}

struct Header {
  std::int32_t id = 0;
  std::uint32_t size = 0;
  std::uint32_t flags = 0;
  std::uint32_t destination = 0;
  std::uint32_t reply = 0;
  std::uint32_t reserved = 0;
};

struct Descriptor {
  std::uint64_t address = 0;
  std::uint32_t options = 0;
  std::uint32_t size = 0;
};

/// Bytes received: inline ones point into the packet, memfds into a read-only mapping; `owner`
/// keeps either alive, so copies of a buffer are cheap and the bytes stay valid while one lives.
struct ReceivedBuffer {
  std::shared_ptr<const void> owner;
  std::span<const std::uint8_t> bytes;
  const std::uint8_t* data() const { return bytes.data(); }
  std::size_t size() const { return bytes.size(); }
};

/// A packet as it came off the socket, with the files passed along with it.
struct Packet {
  std::shared_ptr<const std::vector<std::uint8_t>> storage;
  std::span<const std::uint8_t> bytes;
  std::vector<UniqueFd> files;

  static Packet fromBytes(std::vector<std::uint8_t> bytes);
};

/// A message to send. With `carriesBuffers`, every entry of `buffers` gets a descriptor (empty
/// buffers too); without, `buffers` must be empty.
struct OutgoingMessage {
  std::int32_t id = 0;
  std::uint32_t destination = 0;
  std::uint32_t reply = 0;
  bool carriesBuffers = false;
  std::span<const std::span<const std::uint8_t>> buffers;
  std::span<const std::uint8_t> body;
};

/// The header at the start of `bytes`, or nothing when fewer than 24 bytes are there.
std::optional<Header> readHeader(std::span<const std::uint8_t> bytes);

/// A packet checked against its own header and descriptors.
struct Frame {
  Header header;
  std::vector<Descriptor> descriptors;
  std::vector<ReceivedBuffer> buffers;  ///< one per descriptor, in order
  std::span<const std::uint8_t> body;   ///< from after the descriptors up to `size`
  std::shared_ptr<const void> storage;  ///< keeps the packet's bytes (and so `body`) alive
};

/// Why a packet is not a well-formed message.
enum class FrameError {
  Truncated,        ///< shorter than its header or its size
  BadDescriptors,   ///< count, options or placement that do not fit the packet
  UnexpectedFiles,  ///< files passed that no descriptor names, or a descriptor without its file
  UnsealedBuffer,   ///< a memfd without the write, shrink, grow and seal seals, or not a memfd
  ShortBuffer,      ///< a memfd of another size than its descriptor claims
  MappingFailed,
  TooLarge,         ///< buffers that claim more bytes in all than the receiver takes
};

/// What a receiver takes. `maxBufferBytes` bounds the bytes of all the buffers together, checked
/// on the claims before any file is looked at. With `copyBuffers`, memfds are read into memory of
/// the receiver's own instead of mapped: reading never allocates pages in a sparse memfd, so
/// what such a buffer costs is its copy, which the limit bounds.
struct FrameOptions {
  std::uint64_t maxBufferBytes = UINT64_MAX;
  bool copyBuffers = false;
};

/// The bytes the buffers of `packet` claim in all, read from its descriptors without checking
/// anything else; nothing when the descriptors cannot be read (the frame is then refused).
std::optional<std::uint64_t> claimedBufferBytes(std::span<const std::uint8_t> packet);

/// Checks `packet` completely (the files are consumed: mapped, or closed) and returns its parts.
/// Nothing of a claimed size is allocated or mapped before the claim is checked against what
/// exists.
struct FrameResult {
  std::optional<Frame> frame;
  FrameError error = FrameError::Truncated;
};
FrameResult openFrame(Packet packet, const FrameOptions& options = {});

/// Lays `message` out as one packet (inline buffers copied in, others as sealed memfds), for
/// tests, fuzz seeds and scripted peers. Nothing on failure (`*status` tells why).
std::optional<Packet> assemble(const OutgoingMessage& message, std::int32_t* status = nullptr);

/// Sends `message` on a connected socket; a transport status (0 on success).
std::int32_t sendMessage(int connection, const OutgoingMessage& message);
/// Sends raw bytes and files as one packet (scripted peers); a transport status.
std::int32_t sendPacket(int connection, std::span<const std::uint8_t> bytes,
                        std::span<const int> files = {});

/// Waits for one packet. When the peer closed the connection, the result is a notice: a bare
/// header with id kPeerGoneNoticeId. Packets larger than kMaxPacketSize, or with more files than
/// kMaxDescriptors, are refused (every file that came is closed).
struct ReceiveResult {
  std::int32_t status = 0;
  Packet packet;
  bool peerGone = false;
};
ReceiveResult receivePacket(int connection);

/// The connection of the calling thread to the endpoint of `handle`, made when there is none.
/// Null when it cannot be made (`*status` is then kSendInvalidDestination).
int threadConnection(std::uint32_t handle, std::int32_t* status);
/// Gives the calling thread `connection` as its connection to `handle` (kept from a lookup).
void adoptThreadConnection(std::uint32_t handle, UniqueFd connection);
/// Closes the calling thread's connection to `handle`; the next request makes a fresh one.
void discardThreadConnection(std::uint32_t handle);

/// Sends `message` to `handle` on the calling thread's connection and waits for the reply, with no
/// time-out. The message's destination is set to `handle` and its reply endpoint to the thread's.
/// A transport failure returns its status and, unless `keepsConnection`, drops the connection;
/// a peer that went away yields the notice packet (and the connection is dropped).
ReceiveResult exchange(std::uint32_t handle, OutgoingMessage message);
/// Sends without waiting (one-way routines); the transport status.
std::int32_t sendOneWay(std::uint32_t handle, OutgoingMessage message);

/// A sealed memfd holding a copy of `bytes` (for senders and tests); invalid on failure.
UniqueFd makeSealedBuffer(std::span<const std::uint8_t> bytes);

}  // namespace qb::platform::channel
