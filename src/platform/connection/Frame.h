// The frames of a service connection, and the records that carry them over a SOCK_SEQPACKET
// socket.
//
// A frame is a binary property list:
//
//   { "kind": 1 (call) | 2 (reply),
//     "id": call: its number, 0 when no reply is wanted; reply: the number of the call answered,
//     "selector": the full selector of a call (calls only),
//     "arguments": [ data, ... ]  each argument in its own encoding (keyed archives above us),
//     "failure": a reply's failure code, in place of arguments (replies only, optional) }
//
// A record is a 16-byte header followed by the frame when it fits inline; a larger frame travels
// in a sealed memfd passed with the record (SCM_RIGHTS), the header alone in the record:
//
//   "QBSF"  version (1)  form (0 inline, 1 out of line)  0 0  length (64-bit little-endian)
//
// Both are outside bytes for whoever receives them: every size is bounded and every shape checked.
#pragma once

#include <quorbis/foundation/Expected.h>
#include <quorbis/foundation/PlistValue.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qb::platform::connection {

/// The largest frame either end sends or accepts (a profile archive is at most 64 MiB).
inline constexpr std::size_t kMaxFrameBytes = std::size_t{64} << 20;
/// Frames up to this size travel inside the record; larger ones in a sealed memfd.
inline constexpr std::size_t kMaxInlineFrameBytes = 48 * 1024;
inline constexpr std::size_t kRecordHeaderBytes = 16;
/// Limits on what one frame may carry.
inline constexpr std::size_t kMaxFrameArguments = 16;
inline constexpr std::size_t kMaxSelectorBytes = 256;

enum class FrameKind : std::uint8_t { Call = 1, Reply = 2 };

/// Why a reply carries no arguments: what the answering side's connection layer reports.
enum class ReplyFailure : std::uint8_t {
  None = 0,
  /// The answering object let go of the reply without calling it.
  NoReply = 1,
  /// The selector is not part of the interface the answering side exports.
  UnknownSelector = 2,
  /// An argument did not decode, or held a class the interface does not admit.
  ArgumentsRefused = 3,
  /// The reply's own arguments could not be encoded.
  ReplyNotEncodable = 4,
  /// The answering side was already serving too many nested calls.
  Busy = 5,
};
inline constexpr std::uint8_t kLastReplyFailure = 5;

struct Frame {
  FrameKind kind = FrameKind::Call;
  std::uint64_t id = 0;
  std::string selector;
  std::vector<plist::Data> arguments;
  ReplyFailure failure = ReplyFailure::None;

  bool operator==(const Frame& other) const = default;
};

struct FrameError {
  std::string message;
};

/// The binary property list of `frame`. Fails for a frame that breaks the limits above (so that
/// whatever is sent can be read back).
Expected<std::vector<std::uint8_t>, FrameError> encodeFrame(const Frame& frame);

/// The frame of `bytes`; fails for anything that is not exactly the form above.
Expected<Frame, FrameError> decodeFrame(std::span<const std::uint8_t> bytes);

enum class RecordForm : std::uint8_t { Inline = 0, OutOfLine = 1 };

struct RecordHeader {
  RecordForm form = RecordForm::Inline;
  std::uint64_t length = 0;
};

/// The header for a frame of `length` bytes in `form`.
std::vector<std::uint8_t> encodeRecordHeader(RecordForm form, std::uint64_t length);

/// Checks one received record. `carriesDescriptor` says whether a descriptor came with it. An
/// inline record must hold exactly `length` bytes after the header (at most
/// `kMaxInlineFrameBytes`); an out-of-line one holds the header alone and comes with a
/// descriptor, for a length of 1 to `kMaxFrameBytes`.
Expected<RecordHeader, FrameError> parseRecord(std::span<const std::uint8_t> record,
                                               bool carriesDescriptor);

}  // namespace qb::platform::connection
