// Messages as packets: laying one out, and checking a received one completely.
#include <cstring>
#include <utility>

#include "platform/base/SealedMemory.h"
#include "platform/channel/Channel.h"
#include "platform/channel/ChannelLayout.h"

namespace qb::platform::channel {

using detail::loadU32;
using detail::loadU64;
using detail::storeU32;
using detail::storeU64;

namespace {

// openFrame refuses a descriptor with any bit outside this mask, so a new option must be added
// here before receivers accept it.
constexpr std::uint32_t kKnownOptions = kKindMask | kCopyMask | kSenderReleases | kPlacedInline;

// ReadFailed, and any value without a case of its own, ends as MappingFailed.
FrameError frameErrorOf(SealedMemoryError error) {
  switch (error) {
    case SealedMemoryError::NotSealed:
      return FrameError::UnsealedBuffer;
    case SealedMemoryError::WrongSize:
      return FrameError::ShortBuffer;
    case SealedMemoryError::ReadFailed:
      break;
  }
  return FrameError::MappingFailed;
}

// Checks and maps (or copies) one received memfd of `claimed` bytes; the file is closed either
// way.
std::optional<FrameError> takeSealed(UniqueFd file, std::uint32_t claimed, bool copy,
                                     ReceivedBuffer* out) {
  if (copy) {
    auto read = readSealedMemory(std::move(file), claimed);
    if (!read) return frameErrorOf(read.error());
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(*read));
    // The span is taken before owner is moved; moving the shared pointer leaves the vector and its
    // bytes where they are.
    out->bytes = std::span<const std::uint8_t>(owner->data(), owner->size());
    out->owner = std::move(owner);
    return std::nullopt;
  }
  auto mapped = mapSealedMemory(std::move(file), claimed);
  if (!mapped) return frameErrorOf(mapped.error());
  out->owner = std::move(mapped->owner);
  out->bytes = mapped->bytes;
  return std::nullopt;
}

}  // namespace

namespace detail {

// Returns 0 or a send status. The packet is the header, the descriptor count, the descriptors, the
// body, then the inline bytes; only the part before the inline bytes is written here. A failure
// can leave the layout half filled, so callers use it only after 0.
std::int32_t layOut(const OutgoingMessage& message, Layout* layout) {
  const std::size_t count = message.buffers.size();
  if ((!message.carriesBuffers && count != 0) || count > kMaxDescriptors) {
    return kSendInvalidHeader;
  }
  // A message that carries buffers has the count word even when the count is zero, and openFrame
  // requires it.
  const std::size_t descriptorBytes =
      message.carriesBuffers ? kDescriptorCountSize + kDescriptorSize * count : 0;
  const std::size_t size = kHeaderSize + descriptorBytes + message.body.size();
  if (size > kMaxPacketSize) {
    return kSendInvalidHeader;
  }
  layout->prefix.assign(size, 0);
  std::uint8_t* p = layout->prefix.data();
  storeU32(p + 0, static_cast<std::uint32_t>(message.id));
  // The size field covers the prefix only, not the inline bytes after it; openFrame starts looking
  // for inline bytes at exactly this offset.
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
      if (buffer.size() > UINT32_MAX) {
        return kSendInvalidData;
      }
      std::uint8_t* d = p + kHeaderSize + kDescriptorCountSize + i * kDescriptorSize;
      std::uint32_t options = kOutOfLineOptions;
      std::uint64_t address;
      // A buffer goes inline only if it is small and the packet still has room for it; otherwise
      // it gets a file of its own.
      if (buffer.size() <= kInlineBufferLimit && buffer.size() <= kInlinePacketLimit - cursor) {
        options |= kPlacedInline;
        // An inline address is an offset from the start of the packet. With a prefix of 100 bytes,
        // inline buffers of 10 and 20 bytes get addresses 100 and 110, and packetSize becomes 130.
        address = cursor;
        cursor += buffer.size();
        layout->inlineBuffers.push_back(buffer);
      } else {
        UniqueFd file = makeSealedBuffer(buffer);
        if (!file) {
          return kSendInvalidData;
        }
        // A file's address is its index among the files, read before the push so that the first is
        // 0. Inline buffers in between do not use up an index.
        address = layout->files.size();
        layout->files.push_back(std::move(file));
      }
      storeU64(d, address);
      storeU32(d + 8, options);
      storeU32(d + 12, static_cast<std::uint32_t>(buffer.size()));
    }
  }
  // An empty body may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!message.body.empty()) {
    std::memcpy(p + kHeaderSize + descriptorBytes, message.body.data(), message.body.size());
  }
  if (cursor > kMaxPacketSize) {
    return kSendInvalidHeader;
  }
  layout->packetSize = cursor;
  return 0;
}

}  // namespace detail

// Moving the vector into shared storage lets frames and buffers cut from the packet keep its bytes
// alive without copying them.
Packet Packet::fromBytes(std::vector<std::uint8_t> bytes) {
  Packet packet;
  auto storage = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  packet.bytes = std::span<const std::uint8_t>(storage->data(), storage->size());
  packet.storage = std::move(storage);
  return packet;
}

// Checks only that the fixed header is there. The size and flags come back as received, so callers
// must compare them with the packet themselves.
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

// Adds up the sizes that the descriptors claim, inline and file buffers alike, without touching a
// file or checking options. Flags other than kCarriesBuffers give 0, even those openFrame would
// refuse; a header or descriptor table that does not fit gives nothing.
std::optional<std::uint64_t> claimedBufferBytes(std::span<const std::uint8_t> bytes) {
  const std::optional<Header> header = readHeader(bytes);
  if (!header) return std::nullopt;
  if (header->flags != kCarriesBuffers) return 0;
  if (header->size > bytes.size() || header->size < kHeaderSize + kDescriptorCountSize) {
    return std::nullopt;
  }
  const std::uint32_t count = loadU32(bytes.data() + kHeaderSize);
  // The count is capped first, so the table size is computed only from a bounded number.
  if (count > kMaxDescriptors ||
      kHeaderSize + kDescriptorCountSize + kDescriptorSize * count > header->size) {
    return std::nullopt;
  }
  // Count and sizes are 32-bit values, so their 64-bit total cannot wrap.
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    total += loadU32(bytes.data() + kHeaderSize + kDescriptorCountSize + i * kDescriptorSize + 12);
  }
  return total;
}

// Takes the packet over: on an error, files not yet handed on are closed with it. In a frame that
// opens, the body and inline buffers are views into the packet's storage, which the frame shares.
FrameResult openFrame(Packet packet, const FrameOptions& options) {
  FrameResult result;
  auto fail = [&](FrameError error) {
    result.error = error;
    return std::move(result);
  };
  const std::span<const std::uint8_t> bytes = packet.bytes;
  const std::optional<Header> header = readHeader(bytes);
  if (!header || header->size < kHeaderSize || header->size > bytes.size()) {
    return fail(FrameError::Truncated);
  }
  Frame frame;
  frame.header = *header;
  frame.storage = packet.storage;
  // The flags are compared as whole values, so an unknown bit is refused even beside a known one.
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
  if (count > kMaxDescriptors) {
    return fail(FrameError::BadDescriptors);
  }
  const std::size_t descriptorsEnd = kHeaderSize + kDescriptorCountSize + kDescriptorSize * count;
  if (descriptorsEnd > header->size) {
    return fail(FrameError::Truncated);
  }
  // First every claim against the packet and the files, then the files themselves.
  std::size_t cursor = header->size;
  // Index of the next file not yet claimed; each file descriptor must name exactly this one.
  std::size_t fileIndex = 0;
  std::uint64_t claimed = 0;
  frame.descriptors.resize(count);
  frame.buffers.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* d = bytes.data() + kHeaderSize + kDescriptorCountSize + i * kDescriptorSize;
    Descriptor& descriptor = frame.descriptors[i];
    descriptor.address = loadU64(d);
    descriptor.options = loadU32(d + 8);
    descriptor.size = loadU32(d + 12);
    // Inline sizes count towards the limit too, and the check runs at each step: with a limit of
    // 100, sizes 60 and 50 fail at the second, where the total is 110.
    claimed += descriptor.size;
    if (claimed > options.maxBufferBytes) {
      return fail(FrameError::TooLarge);
    }
    if ((descriptor.options & ~kKnownOptions) != 0 ||
        (descriptor.options & kKindMask) != kKindOutOfLineBytes ||
        (descriptor.options & kCopyMask) != kCopyVirtual) {
      return fail(FrameError::BadDescriptors);
    }
    if ((descriptor.options & kPlacedInline) != 0) {
      // Inline buffers must follow each other without gap or overlap. With a header size of 80,
      // sizes 8 and 4 need addresses 80 and 88, and the packet must end at 92.
      if (descriptor.address != cursor) {
        return fail(FrameError::BadDescriptors);
      }
      // The subtraction cannot wrap: cursor starts at a header size already checked against the
      // packet and moves only after this test.
      if (descriptor.size > bytes.size() - cursor) {
        return fail(FrameError::Truncated);
      }
      frame.buffers[i].bytes = bytes.subspan(cursor, descriptor.size);
      frame.buffers[i].owner = packet.storage;
      cursor += descriptor.size;
    } else {
      // Strict order means no two descriptors can share a file and none can skip one.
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
  // The second pass skips inline descriptors just as the first did, so each remaining one gets the
  // file its address named.
  fileIndex = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if ((frame.descriptors[i].options & kPlacedInline) != 0) {
      continue;
    }
    if (auto error = takeSealed(std::move(packet.files[fileIndex]), frame.descriptors[i].size,
                                options.copyBuffers, &frame.buffers[i])) {
      return fail(*error);
    }
    ++fileIndex;
  }
  // The body is what lies between the descriptor table and the header's size; the inline bytes
  // come after it.
  frame.body = bytes.subspan(descriptorsEnd, header->size - descriptorsEnd);
  result.frame = std::move(frame);
  return result;
}

// Builds as one contiguous buffer the packet that sendMessage would send in separate parts.
std::optional<Packet> assemble(const OutgoingMessage& message, std::int32_t* status) {
  detail::Layout layout;
  const std::int32_t laid = detail::layOut(message, &layout);
  if (status != nullptr) {
    *status = laid;
  }
  if (laid != 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes = std::move(layout.prefix);
  // The prefix and inline buffers add up to packetSize, so the inserts below do not reallocate.
  bytes.reserve(layout.packetSize);
  for (const auto& buffer : layout.inlineBuffers) {
    bytes.insert(bytes.end(), buffer.begin(), buffer.end());
  }
  Packet packet = Packet::fromBytes(std::move(bytes));
  packet.files = std::move(layout.files);
  return packet;
}

UniqueFd makeSealedBuffer(std::span<const std::uint8_t> bytes) {
  return makeSealedMemory(bytes, "quorbis-buffer");
}

}  // namespace qb::platform::channel
