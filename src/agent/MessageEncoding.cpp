// Requests and replies of the agent protocol as bytes: the inline fields of each routine, the
// three reply forms and their validation, for both ends.
#include <algorithm>
#include <cstring>
#include <utility>

#include "agent/AgentProtocol.h"

namespace qb::agent {
namespace {

namespace channel = qb::platform::channel;

// Copies through memcpy because the field may lie at any alignment. The caller must already know
// that four bytes are there.
std::int32_t loadI32(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// Writes the host's own byte order with no conversion, which is why parseRequest insists on a
// matching data representation in front of the fields.
void appendU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  std::memcpy(out.data() + at, &v, sizeof(v));
}

void appendI32(std::vector<std::uint8_t>& out, std::int32_t v) {
  appendU32(out, static_cast<std::uint32_t>(v));
}

void appendDataRepresentation(std::vector<std::uint8_t>& out) {
  out.insert(out.end(), kDataRepresentation.begin(), kDataRepresentation.end());
}

// Writes a zero offset, the byte count with its NUL, then the text padded with zeros to a multiple
// of four.
void appendString(std::vector<std::uint8_t>& out, std::string_view text) {
  // The agent reads C strings: the text ends at its first NUL, and it is cut to fit the field.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    text = text.substr(0, nul);
  }
  if (text.size() > kMaxStringBytes - 1) {
    text = text.substr(0, kMaxStringBytes - 1);
  }
  // For "abcd" count is 5 and the text takes 8 bytes, 16 with the two integers; for "abc" count is
  // 4 and the text takes 4. The zero fill of resize supplies both the NUL and the padding.
  const std::uint32_t count = static_cast<std::uint32_t>(text.size() + 1);
  appendU32(out, 0);
  appendU32(out, count);
  const std::size_t at = out.size();
  out.resize(at + ((count + 3u) & ~3u), 0);
  if (!text.empty()) {
    std::memcpy(out.data() + at, text.data(), text.size());
  }
}

// Reads fields off a message body, never past its end.
class BodyReader {
 public:
  explicit BodyReader(std::span<const std::uint8_t> body) : body_(body) {}
  bool integer(std::int32_t* out) {
    // The cursor never passes the end, so this subtraction cannot wrap, whereas adding a large n
    // to the cursor in skip could.
    if (body_.size() - cursor_ < 4) {
      return false;
    }
    *out = loadI32(body_.data() + cursor_);
    cursor_ += 4;
    return true;
  }
  bool skip(std::size_t n) {
    if (body_.size() - cursor_ < n) {
      return false;
    }
    cursor_ += n;
    return true;
  }
  // Accepts just what appendString produces. A failure may leave the cursor behind the two
  // integers, so the caller must give up the whole body.
  bool string(std::string* out) {
    std::int32_t offset;
    std::int32_t count;
    if (!integer(&offset) || !integer(&count) || offset != 0 || count < 1 ||
        static_cast<std::size_t>(count) > kMaxStringBytes) {
      return false;
    }
    const std::size_t padded = (static_cast<std::size_t>(count) + 3u) & ~std::size_t{3};
    if (body_.size() - cursor_ < padded) {
      return false;
    }
    const std::uint8_t* bytes = body_.data() + cursor_;
    const std::size_t length = static_cast<std::size_t>(count) - 1;
    // The one NUL must be the last counted byte. An earlier one would make the text shorter for a
    // C reader than its count says. The padding is not examined.
    if (bytes[length] != 0 || std::memchr(bytes, 0, length) != nullptr) {
      return false;
    }
    out->assign(reinterpret_cast<const char*>(bytes), length);
    cursor_ += padded;
    return true;
  }
  // Counts from the start of the body, not from the cursor, and checks nothing: call it after
  // skip(n) has succeeded.
  std::span<const std::uint8_t> taken(std::size_t n) const { return body_.subspan(0, n); }
  bool atEnd() const { return cursor_ == body_.size(); }

 private:
  std::span<const std::uint8_t> body_;
  std::size_t cursor_ = 0;
};
// The error form: no descriptors, no files, exactly 36 bytes; its return code.
std::optional<std::int32_t> errorFormCode(const channel::Header& header,
                                          const channel::Packet& packet) {
  // The size the header claims and the bytes that came must both match, or the read of the last
  // four bytes could miss the code.
  if (header.flags != 0 || !packet.files.empty() || header.size != kErrorReplySize ||
      packet.bytes.size() != kErrorReplySize) {
    return std::nullopt;
  }
  return loadI32(packet.bytes.data() + kErrorReplySize - 4);
}

}  // namespace

// Walks the layout's fields in order with separate counters for buffers and arguments, so callers
// never pass lengths. For the store command, argument 0 is the command and argument 1 the
// selector, although the buffer length is written between them. None when the number of buffers,
// or the number or type of arguments, does not fit the layout.
std::optional<std::vector<std::uint8_t>> encodeRequestBody(
    const RoutineLayout& routine, std::span<const std::span<const std::uint8_t>> buffers,
    std::span<const Argument> arguments) {
  if (buffers.size() != routine.requestBuffers) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> body;
  // Just an estimate: four bytes a field and some room for text. Longer strings make the vector
  // grow.
  body.reserve(kDataRepresentationSize + 4 * routine.requestFieldCount + 64);
  appendDataRepresentation(body);
  std::size_t argument = 0;
  std::size_t length = 0;
  for (Field field : routine.fields()) {
    switch (field) {
      case Field::BufferLength:
        // No bounds check here: each layout must list as many BufferLength fields as it has
        // request buffers.
        appendU32(body, static_cast<std::uint32_t>(buffers[length++].size()));
        break;
      case Field::Integer: {
        if (argument >= arguments.size()) {
          return std::nullopt;
        }
        const auto* value = std::get_if<std::int32_t>(&arguments[argument++]);
        if (value == nullptr) {
          return std::nullopt;
        }
        appendI32(body, *value);
        break;
      }
      case Field::String: {
        if (argument >= arguments.size()) {
          return std::nullopt;
        }
        const auto* value = std::get_if<std::string_view>(&arguments[argument++]);
        if (value == nullptr) {
          return std::nullopt;
        }
        appendString(body, *value);
        break;
      }
    }
  }
  // Arguments left over mean that the caller and the layout disagree, so nothing is encoded.
  if (argument != arguments.size()) {
    return std::nullopt;
  }
  return body;
}

// Checks the id first, then the shape the routine's reply form demands. `out` may be null, and it
// is written only after the last check has passed.
std::int32_t parseReply(const RoutineLayout& routine, channel::Packet packet, ReplyValues* out) {
  const std::optional<channel::Header> header = channel::readHeader(packet.bytes);
  if (!header) {
    return kReplyMalformed;
  }
  // The notice has an id of its own, so it must be recognised before the id comparison, which
  // would report it as a reply to something else.
  if (header->id == channel::kPeerGoneNoticeId) {
    return kReplyPeerGone;
  }
  if (header->id != routine.id + kReplyIdOffset) {
    return kReplyIdMismatch;
  }
  switch (routine.replyForm) {
    case ReplyForm::None:
      return kReplyMalformed;
    case ReplyForm::ReturnCode: {
      // Zero is a valid answer here, while the two other replying forms treat an error form with
      // code 0 as malformed.
      const std::optional<std::int32_t> code = errorFormCode(*header, packet);
      return code ? *code : kReplyMalformed;
    }
    case ReplyForm::Scalar: {
      if (header->flags != 0 || !packet.files.empty() || header->size != packet.bytes.size()) {
        return kReplyMalformed;
      }
      // The size tells the two shapes apart: 36 bytes is the bare error form, and one value makes
      // it 40. A bare form with code 0 claims success without its values, hence malformed.
      if (header->size == kErrorReplySize) {
        const std::int32_t code = loadI32(packet.bytes.data() + kErrorReplySize - 4);
        return code != 0 ? code : kReplyMalformed;
      }
      if (header->size != expectedReplySize(routine)) {
        return kReplyMalformed;
      }
      const std::uint8_t* fields =
          packet.bytes.data() + channel::kHeaderSize + kDataRepresentationSize;
      // A reply of full size can still carry a failure; its values are then not handed out.
      if (const std::int32_t code = loadI32(fields); code != 0) {
        return code;
      }
      if (out != nullptr) {
        out->buffers.clear();
        for (std::size_t i = 0; i < routine.replyValues; ++i) {
          out->values[i] = loadI32(fields + 4 + 4 * i);
        }
      }
      return 0;
    }
    case ReplyForm::Buffers: {
      // Without buffers only the error form is acceptable, and only with a non-zero code, since
      // success must bring the buffers.
      if (header->flags != channel::kCarriesBuffers) {
        const std::optional<std::int32_t> code = errorFormCode(*header, packet);
        return code && *code != 0 ? *code : kReplyMalformed;
      }
      if (header->size != expectedReplySize(routine)) {
        return kReplyMalformed;  // checked before any buffer is looked at
      }
      // The packet is given away here; `header` is a separate copy and the fields are read from
      // the opened frame from now on.
      channel::FrameResult opened = channel::openFrame(std::move(packet));
      if (!opened.frame || opened.frame->descriptors.size() != routine.replyBuffers) {
        return kReplyMalformed;
      }
      channel::Frame& frame = *opened.frame;
      const std::uint8_t* fields = frame.body.data() + kDataRepresentationSize;
      for (std::size_t i = 0; i < routine.replyBuffers; ++i) {
        if (static_cast<std::uint32_t>(loadI32(fields + 4 * i)) != frame.descriptors[i].size) {
          return kReplyMalformed;  // a length field that disagrees with its buffer
        }
      }
      if (out != nullptr) {
        // The values follow the buffer lengths: with two buffers, the first value starts 8 bytes
        // after the data representation.
        for (std::size_t i = 0; i < routine.replyValues; ++i) {
          out->values[i] = loadI32(fields + 4 * (routine.replyBuffers + i));
        }
        out->buffers = std::move(frame.buffers);
      }
      return 0;
    }
  }
  return kReplyMalformed;
}

// The index counts integers and strings together but no buffer lengths: in the recomposite request
// the user id is 0 and the last integer 3. A wrong index or type reads as 0.
std::int32_t ParsedRequest::integer(std::size_t index) const {
  if (index >= arguments.size()) {
    return 0;
  }
  const auto* value = std::get_if<std::int32_t>(&arguments[index]);
  return value != nullptr ? *value : 0;
}

// The view points into this request's own string, so it must not outlive the request. A wrong
// index or type reads as empty.
std::string_view ParsedRequest::string(std::size_t index) const {
  if (index >= arguments.size()) {
    return {};
  }
  const auto* value = std::get_if<std::string>(&arguments[index]);
  return value != nullptr ? std::string_view(*value) : std::string_view();
}

std::uint64_t requestBufferLimit(const RoutineLayout& routine) {
  return routine.requestBuffers == 0 ? 0 : kMaxRequestBufferBytes;
}

// Reserves bytes against the shared limit without a lock. With a limit of 100 and 70 held, 30 fits
// and 31 is refused. Testing bytes against the limit first keeps the subtraction from wrapping,
// and a failed exchange reloads `held` for the next round.
bool RequestBudget::take(std::uint64_t bytes) {
  std::uint64_t held = held_.load();
  do {
    if (bytes > limit_ || held > limit_ - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

// Must be given exactly what a successful take reserved: the count is unsigned and would wrap
// below zero.
void RequestBudget::giveBack(std::uint64_t bytes) { held_.fetch_sub(bytes); }

// The status starts as malformed, so every plain early return reports that; unknown routines and
// oversized buffers set their own. The request is filled in only once the whole body has been
// accepted.
RequestResult parseRequest(channel::Packet packet, std::uint64_t maxBufferBytes) {
  RequestResult result;
  result.status = kRequestMalformed;
  const std::optional<channel::Header> header = channel::readHeader(packet.bytes);
  if (!header) {
    return result;
  }
  const RoutineLayout* routine = routineLayout(header->id);
  if (routine == nullptr) {
    result.status = kRequestUnknownRoutine;
    return result;
  }
  const bool carriesBuffers = header->flags == channel::kCarriesBuffers;
  // Whether buffers come along must agree with the layout before the frame is opened.
  if (carriesBuffers != (routine->requestBuffers > 0)) {
    return result;
  }
  channel::FrameOptions options;
  options.maxBufferBytes = maxBufferBytes;
  options.copyBuffers = true;
  channel::FrameResult opened = channel::openFrame(std::move(packet), options);
  if (!opened.frame && opened.error == channel::FrameError::TooLarge) {
    result.status = kRequestTooLarge;
    return result;
  }
  if (!opened.frame || opened.frame->descriptors.size() != routine->requestBuffers) {
    return result;
  }
  channel::Frame& frame = *opened.frame;
  BodyReader reader(frame.body);
  // The integers are read without conversion, so a sender with another representation is refused
  // instead of misread.
  if (!reader.skip(kDataRepresentationSize) ||
      !std::equal(kDataRepresentation.begin(), kDataRepresentation.end(),
                  reader.taken(kDataRepresentationSize).begin())) {
    return result;
  }
  ParsedRequest request;
  request.routine = routine;
  request.replyEndpoint = frame.header.reply;
  std::size_t length = 0;
  for (Field field : routine->fields()) {
    switch (field) {
      case Field::BufferLength: {
        std::int32_t value;
        // Lengths are checked against the descriptors in order and then dropped; they never become
        // arguments.
        if (!reader.integer(&value) ||
            static_cast<std::uint32_t>(value) != frame.descriptors[length++].size) {
          return result;
        }
        break;
      }
      case Field::Integer: {
        std::int32_t value;
        if (!reader.integer(&value)) {
          return result;
        }
        request.arguments.emplace_back(value);
        break;
      }
      case Field::String: {
        std::string value;
        if (!reader.string(&value)) {
          return result;
        }
        request.arguments.emplace_back(std::move(value));
        break;
      }
    }
  }
  // Bytes after the last field mean a body of another layout.
  if (!reader.atEnd()) {
    return result;
  }
  request.buffers = std::move(frame.buffers);
  result.request = std::move(request);
  result.status = 0;
  return result;
}

// An error form wins over the routine's own form. The buffer form writes no return code at all:
// parseReply takes its shape as success, so a failure has to go out as an error form.
std::vector<std::uint8_t> encodeReplyBody(const RoutineLayout& routine, const ReplyContent& reply,
                                          bool* carriesBuffers) {
  std::vector<std::uint8_t> body;
  appendDataRepresentation(body);
  *carriesBuffers = false;
  if (reply.errorForm || routine.replyForm == ReplyForm::ReturnCode) {
    appendI32(body, reply.returnCode);
    return body;
  }
  if (routine.replyForm == ReplyForm::Scalar) {
    appendI32(body, reply.returnCode);
    for (std::size_t i = 0; i < routine.replyValues; ++i) {
      appendI32(body, reply.values[i]);
    }
    return body;
  }
  *carriesBuffers = true;
  // All lengths come before the values, the order parseReply reads them in.
  for (const auto& buffer : reply.buffers) {
    appendU32(body, static_cast<std::uint32_t>(buffer.size()));
  }
  for (std::size_t i = 0; i < routine.replyValues; ++i) {
    appendI32(body, reply.values[i]);
  }
  return body;
}

// `body` and `carriesBuffers` must come from the same encodeReplyBody call, or the flag and the
// length fields would not match the buffers attached here.
channel::OutgoingMessage replyMessage(const RoutineLayout& routine, std::uint32_t replyEndpoint,
                                      const ReplyContent& reply,
                                      const std::vector<std::uint8_t>& body, bool carriesBuffers) {
  channel::OutgoingMessage message;
  message.id = routine.id + kReplyIdOffset;
  message.destination = replyEndpoint;
  message.carriesBuffers = carriesBuffers;
  if (carriesBuffers) {
    message.buffers = reply.buffers;
  }
  message.body = body;
  return message;
}
// Needs no layout, so it also serves a request whose routine is unknown.
std::vector<std::uint8_t> encodeErrorReplyBody(std::int32_t code) {
  std::vector<std::uint8_t> body;
  appendDataRepresentation(body);
  appendI32(body, code);
  return body;
}

}  // namespace qb::agent
