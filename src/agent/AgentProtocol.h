// The management agent's protocol: its routines, their fields, who may call each, and the layout
// of requests and replies, for both ends (the library sends requests and parses replies, the agent
// parses requests and sends replies).
//
// After the channel's header and descriptors (platform/channel/Channel.h) every message carries
// the 8-byte data-representation record, then its inline fields in routine order:
//   integer        32 bits
//   string         offset word (zero), count word (bytes including the NUL, at most 1024), then
//                  the bytes padded with zeros to a multiple of 4
//   buffer length  the size of the matching buffer, repeated as a 32-bit field
// A reply's id is its request's id plus 100. Replies come in three forms: the error form (return
// code only, 36 bytes), the scalar form (return code and one or two values: 40 or 44 bytes) and
// the buffer form (descriptors, the buffer lengths, then the values, without a return code: 60
// bytes for one buffer, 80 for two).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/channel/Channel.h"

namespace qb::agent {

inline constexpr std::string_view kAgentServiceName = "com.zorvane.Kestrin.agent";

enum Routine : std::int32_t {
  kRoutineUpdateProfilesFlagFile = 18021,
  kRoutinePersistentStoreCmd = 18022,
  kRoutineUpdateManagedLoginwindowDict = 18035,
  kRoutineHasKYProfiles = 18037,
  kRoutineGetKYProfiles = 18038,
  kRoutineSetPasscodePolicy = 18039,
  kRoutineCloudConfiguration = 18040,
  kRoutineCloudConfigNeedsEnroll = 18041,
  kRoutineCloudConfigSkipEnroll = 18042,
  kRoutineCacheCloudRecordInfo = 18045,
  kRoutineRecompositeProfileWithInfo = 18046,
  kRoutineCloudConfigSetFlag = 18047,
  kRoutineCloudConfigClearFlag = 18048,
  kRoutineWriteSecureSettings = 18049,
  kRoutineMigrateSecureSettings = 18050,
};

inline constexpr std::int32_t kReplyIdOffset = 100;

// Statuses of a reply that cannot be used.
inline constexpr std::int32_t kReplyMalformed = -300;   ///< wrong size, form or descriptors
inline constexpr std::int32_t kReplyIdMismatch = -301;  ///< not the reply to this request
inline constexpr std::int32_t kReplyPeerGone = -308;    ///< the agent went away without answering
// Statuses the agent answers a request it cannot use with (error form).
inline constexpr std::int32_t kRequestUnknownRoutine = -303;
inline constexpr std::int32_t kRequestMalformed = -304;
/// Buffers that claim more than the routine takes (the agent's "bad request").
inline constexpr std::int32_t kRequestTooLarge = -50;
/// The agent already holds as much memory as it lets requests in flight hold; nothing was read,
/// and the same request may be sent again later.
inline constexpr std::int32_t kRequestBusy = -108;

/// The most bytes the buffers of one request may claim in all.
inline constexpr std::uint64_t kMaxRequestBufferBytes = 16u << 20;

inline constexpr std::size_t kDataRepresentationSize = 8;
/// The data-representation record: a tag, the record's version, integers little-endian (1),
/// characters UTF-8 (0), reals IEEE 754 (0).
inline constexpr std::array<std::uint8_t, kDataRepresentationSize> kDataRepresentation = {
    'Q', 'B', 1, 0, 1, 0, 0, 0};

/// Strings hold at most this many bytes, their NUL included; longer ones are cut to 1023 bytes.
inline constexpr std::size_t kMaxStringBytes = 1024;

enum class Field : std::uint8_t { Integer, String, BufferLength };

enum class ReplyForm : std::uint8_t {
  None,        ///< one-way: no reply at all
  ReturnCode,  ///< always the 36-byte error form; its code is the result
  Scalar,      ///< return code and `replyValues` values
  Buffers,     ///< `replyBuffers` buffers, their lengths, then `replyValues` values
};

/// Who may call a routine. The agent enforces it before any handler runs.
enum class Access : std::uint8_t {
  /// The super-user only.
  SuperUserOnly,
  /// The super-user, or a caller whose uid is the integer argument at `uidArgument` (a caller
  /// acting on its own account).
  SuperUserOrOwnUid,
  /// Anyone: the handler judges each request itself (the store commands).
  HandlerJudges,
};

struct RoutineLayout {
  std::int32_t id;
  std::string_view name;
  std::uint8_t requestBuffers;
  std::array<Field, 8> requestFields;  ///< inline fields in wire order
  std::uint8_t requestFieldCount;
  ReplyForm replyForm;
  std::uint8_t replyBuffers;
  std::uint8_t replyValues;
  Access access;
  /// For SuperUserOrOwnUid: the index of the uid among the integer and string arguments.
  std::uint8_t uidArgument = 0;

  std::span<const Field> fields() const { return {requestFields.data(), requestFieldCount}; }
};

/// Every routine of the protocol, in number order.
std::span<const RoutineLayout> routineLayouts();
/// The layout of routine `id`, or null for an id the protocol does not have.
const RoutineLayout* routineLayout(std::int32_t id);

/// The size of a well-formed success reply of `routine` (36, 40, 44, 60 or 80); 0 for one-way.
std::size_t expectedReplySize(const RoutineLayout& routine);
inline constexpr std::size_t kErrorReplySize = 36;

/// An integer or string argument of a request, in routine order (buffer lengths are not listed:
/// they are taken from the buffers).
using Argument = std::variant<std::int32_t, std::string_view>;

// ----- the library's side

/// The body (data representation and inline fields) of a request of `routine`. Strings are cut
/// at their first NUL and to 1023 bytes. Nothing when the arguments do not match the routine's
/// fields (a programming error).
std::optional<std::vector<std::uint8_t>> encodeRequestBody(
    const RoutineLayout& routine, std::span<const std::span<const std::uint8_t>> buffers,
    std::span<const Argument> arguments);

/// What a well-formed reply delivers.
struct ReplyValues {
  std::vector<platform::channel::ReceivedBuffer> buffers;
  std::array<std::int32_t, 2> values{};
};

/// Validates a reply to a request of `routine`, in this order: a notice that the agent went away
/// (-308), an id other than the request's plus 100 (-301), then the form: a buffer routine needs
/// the buffer form with the expected size, descriptor count and lengths, or else the error form
/// with a non-zero code, which is returned; a scalar routine needs its scalar size (a non-zero
/// code is returned, else the values are delivered) or the error form with a non-zero code; a
/// return-code routine needs the error form, whose code is returned. Anything else is -300. The
/// packet's files are always consumed; `out` is written only when the result is 0.
std::int32_t parseReply(const RoutineLayout& routine, platform::channel::Packet packet,
                        ReplyValues* out);

/// Sends a request of `routine` to the agent at `port` and waits for its reply: the transport
/// status, a reply status from `parseReply`, or 0 with `out` filled. One-way routines return the
/// status of sending.
std::int32_t callRoutine(std::uint32_t port, const RoutineLayout& routine,
                         std::span<const std::span<const std::uint8_t>> buffers,
                         std::span<const Argument> arguments, ReplyValues* out);

// ----- the agent's side

using ParsedArgument = std::variant<std::int32_t, std::string>;

struct ParsedRequest {
  const RoutineLayout* routine = nullptr;
  std::uint32_t replyEndpoint = 0;
  std::vector<platform::channel::ReceivedBuffer> buffers;
  std::vector<ParsedArgument> arguments;  ///< integers and strings in routine order

  std::int32_t integer(std::size_t index) const;     ///< 0 when not an integer
  std::string_view string(std::size_t index) const;  ///< "" when not a string
};

/// A request checked against its routine: known id (else -303), the routine's descriptor count,
/// the data-representation record, each field in place (strings with a zero offset word, a count
/// of 1 to 1024 that fits, a NUL at the end of the count, no NUL before it), buffer lengths equal
/// to the descriptors' sizes and nothing after the last field (else -304). The files of the
/// packet are consumed.
struct RequestResult {
  std::optional<ParsedRequest> request;
  std::int32_t status = 0;
};
/// Buffers beyond `maxBufferBytes` in all are refused with kRequestTooLarge before any passed
/// file is looked at (the agent passes the routine's limit); memfds are copied, never mapped (a
/// sparse one costs only its copy).
RequestResult parseRequest(platform::channel::Packet packet,
                           std::uint64_t maxBufferBytes = UINT64_MAX);

/// The most bytes a request of `routine` may carry in its buffers.
std::uint64_t requestBufferLimit(const RoutineLayout& routine);

/// Bounds the bytes that requests in flight may hold: a request's claimed buffer bytes are taken
/// from the budget before any of them is read and given back when the request is done.
class RequestBudget {
 public:
  explicit RequestBudget(std::uint64_t limit) : limit_(limit) {}
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;

  /// Takes `bytes`; false (and nothing taken) when the budget cannot hold them.
  bool take(std::uint64_t bytes);
  void giveBack(std::uint64_t bytes);
  std::uint64_t held() const { return held_.load(); }
  std::uint64_t limit() const { return limit_; }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> held_{0};
};

/// The reply to send: for the error form only `returnCode` (non-zero) counts; a scalar reply
/// sends `returnCode` and the routine's values; a buffer reply sends the buffers and the values.
struct ReplyContent {
  bool errorForm = false;
  std::int32_t returnCode = 0;
  std::vector<std::span<const std::uint8_t>> buffers;
  std::array<std::int32_t, 2> values{};
};

/// The body of a reply of `routine` (data representation, lengths, values), with
/// `*carriesBuffers` telling whether it is the buffer form.
std::vector<std::uint8_t> encodeReplyBody(const RoutineLayout& routine, const ReplyContent& reply,
                                          bool* carriesBuffers);

/// The body of the error form with `code`.
std::vector<std::uint8_t> encodeErrorReplyBody(std::int32_t code);

/// Lays out the whole reply message to a request of `routine` whose reply endpoint is
/// `replyEndpoint`. The spans in the result borrow `reply` and `body`.
platform::channel::OutgoingMessage replyMessage(const RoutineLayout& routine,
                                                std::uint32_t replyEndpoint,
                                                const ReplyContent& reply,
                                                const std::vector<std::uint8_t>& body,
                                                bool carriesBuffers);

/// One client connection of the agent: reads requests and answers them.
class AgentConnection {
 public:
  explicit AgentConnection(platform::UniqueFd connection) : connection_(std::move(connection)) {}
  /// Accepts the next connection on a listening socket; an invalid connection on failure.
  static AgentConnection accept(int listener);

  bool valid() const { return connection_.valid(); }
  int fd() const { return connection_.get(); }

  /// The next request. `closed` is set when the client went away; `status` is non-zero for a
  /// request that could not be used (answer it with `sendError` when it expects a reply:
  /// `replyEndpoint` and `routine` are then filled as far as they could be read).
  struct Next {
    bool closed = false;
    std::int32_t status = 0;
    std::optional<ParsedRequest> request;
    std::int32_t id = 0;
    std::uint32_t replyEndpoint = 0;
    /// What the request holds of the budgets; they get it back when this goes.
    std::shared_ptr<void> reservation;
  };
  /// Reads the next request. Its buffers' claimed bytes are checked against the routine's limit
  /// and then taken from each of `budgets` (the connection's, the agent's) before anything is
  /// read: a request over the limit gets kRequestTooLarge, one the budgets cannot hold
  /// kRequestBusy, and neither costs more than its packet.
  Next readRequest(std::span<RequestBudget* const> budgets = {});

  /// Sends the reply to `request`; the transport status.
  std::int32_t sendReply(const ParsedRequest& request, const ReplyContent& reply);
  /// Sends the error form with `code` for request id `id`.
  std::int32_t sendError(std::int32_t id, std::uint32_t replyEndpoint, std::int32_t code);

 private:
  platform::UniqueFd connection_;
};

}  // namespace qb::agent
