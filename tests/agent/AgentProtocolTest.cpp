// The agent protocol without sockets: layouts, sizes, and the validation of replies and requests
// on packets built or damaged by hand.
#include "agent/AgentProtocol.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/channel/Channel.h"

namespace qb::agent {
namespace {

namespace channel = qb::platform::channel;
using platform::UniqueFd;

// The id must be one that routineLayout knows, because its result is dereferenced without a check.
// An id outside the table belongs in parseRequest, as the unknown routine case does with 18030.
const RoutineLayout& routine(std::int32_t id) { return *routineLayout(id); }

// Overwrites four bytes in place, in the byte order of the host, and never grows the vector, so at
// + 4 must not pass its end. The memcpy makes unaligned offsets fine, which some packets here need
// once inline bytes of odd length are in front.
void putU32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) {
  std::memcpy(bytes.data() + at, &v, 4);
}
std::uint32_t getU32(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// The packet the agent would send for `reply` to a request of `id`.
channel::Packet replyPacket(std::int32_t id, const ReplyContent& reply) {
  // encodeReplyBody sets this while it writes the body, and replyMessage needs it for the header,
  // so the body has to be encoded first.
  bool carries = false;
  const std::vector<std::uint8_t> body = encodeReplyBody(routine(id), reply, &carries);
  auto packet = channel::assemble(replyMessage(routine(id), 7, reply, body, carries));
  EXPECT_TRUE(packet.has_value());
  return std::move(*packet);
}

// Copies the bytes only. Files attached to the packet are left behind, so a reply that uses a
// memfd is incomplete until a test attaches files again.
std::vector<std::uint8_t> bytesOf(const channel::Packet& p) {
  return {p.bytes.begin(), p.bytes.end()};
}

channel::Packet withBytes(std::vector<std::uint8_t> bytes) {
  return channel::Packet::fromBytes(std::move(bytes));
}

// Runs the reply through parseReply as the answer to a request of `id` and returns the status. The
// packet is consumed. A test that cares only about the status leaves `out` null, and the values
// land in a local that is dropped.
std::int32_t parse(std::int32_t id, channel::Packet packet, ReplyValues* out = nullptr) {
  ReplyValues ignored;
  return parseReply(routine(id), std::move(packet), out != nullptr ? out : &ignored);
}

// A bare message: header with `id`, `flags` and a size of 24 + rest, then `rest`.
std::vector<std::uint8_t> message(std::int32_t id, std::uint32_t flags,
                                  std::vector<std::uint8_t> rest) {
  // Starting from zeros leaves the header words after the flags, bytes 12 to 23, at zero.
  std::vector<std::uint8_t> bytes(24 + rest.size(), 0);
  putU32(bytes, 0, static_cast<std::uint32_t>(id));
  // The size word counts the header too: a rest of 16 bytes gives 40. A test that wants a wrong
  // size has to overwrite this word afterwards.
  putU32(bytes, 4, static_cast<std::uint32_t>(bytes.size()));
  putU32(bytes, 8, flags);
  if (!rest.empty()) {
    std::memcpy(bytes.data() + 24, rest.data(), rest.size());
  }
  return bytes;
}

// Data representation, return code, then values.
std::vector<std::uint8_t> scalarBody(std::int32_t code, std::vector<std::int32_t> values = {}) {
  std::vector<std::uint8_t> body(kDataRepresentation.begin(), kDataRepresentation.end());
  // Room for the code and the values after the 8 bytes of data representation. No value gives a
  // body of 12 and a message of 36 bytes, one value 16 and 40, two values 20 and 44.
  body.resize(body.size() + 4 * (1 + values.size()));
  putU32(body, 8, static_cast<std::uint32_t>(code));
  for (std::size_t i = 0; i < values.size(); ++i) {
    putU32(body, 12 + 4 * i, static_cast<std::uint32_t>(values[i]));
  }
  return body;
}

// Builds a success reply for each listed routine, checks the size the layout promises against the
// size word in the header, and parses the packet back. The sizes follow from the parts: 24 of
// header, 8 of data representation and a 4 byte code make 36, and each plain value adds 4. With
// one buffer it is 24 + 4 + 16 + 8 + 4 + 4 = 60, and a second buffer adds a descriptor of 16 and a
// length of 4, giving 80.
TEST(AgentProtocol, SuccessRepliesHaveTheFixedSizesAndRoundTrip) {
  struct Case {
    std::int32_t id;
    std::size_t size;
  };
  const Case cases[] = {
      {kRoutineUpdateProfilesFlagFile, 36}, {kRoutineRecompositeProfileWithInfo, 36},
      {kRoutineSetPasscodePolicy, 40},      {kRoutineCloudConfigSetFlag, 40},
      {kRoutineCloudConfigClearFlag, 40},   {kRoutineCloudConfigSkipEnroll, 40},
      {kRoutineCacheCloudRecordInfo, 40},   {kRoutineUpdateManagedLoginwindowDict, 40},
      {kRoutineHasKYProfiles, 44},          {kRoutinePersistentStoreCmd, 60},
      {kRoutineGetKYProfiles, 60},          {kRoutineCloudConfiguration, 80},
  };
  const std::vector<std::uint8_t> first = {1, 2, 3};
  // One byte over the inline limit, so a routine with two reply buffers exercises both ways of
  // carrying bytes in a single packet, the short one inline and this one as a file.
  const std::vector<std::uint8_t> second(channel::kInlineBufferLimit + 1, 0xab);  // a memfd
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(expectedReplySize(routine(c.id)), c.size);
    ReplyContent reply;
    // Both values are set for every routine, whatever its layout holds. The checks below look only
    // at the ones the layout declares.
    reply.values = {41, 42};
    if (routine(c.id).replyBuffers >= 1) reply.buffers.emplace_back(first);
    if (routine(c.id).replyBuffers >= 2) reply.buffers.emplace_back(second);
    channel::Packet packet = replyPacket(c.id, reply);
    // The size word leaves out inline bytes: the three bytes of `first` follow the fixed part
    // without being counted here.
    EXPECT_EQ(getU32(packet.bytes, 4), c.size);
    ReplyValues out;
    const std::int32_t status = parse(c.id, std::move(packet), &out);
    if (routine(c.id).replyForm == ReplyForm::ReturnCode) {
      EXPECT_EQ(status, 0);  // the code is the result
      continue;
    }
    ASSERT_EQ(status, 0);
    EXPECT_EQ(out.values[0], 41);
    if (routine(c.id).replyValues == 2) {
      EXPECT_EQ(out.values[1], 42);
    }
    // Fatal on mismatch, because the buffers are indexed right after.
    ASSERT_EQ(out.buffers.size(), routine(c.id).replyBuffers);
    if (!out.buffers.empty()) {
      EXPECT_EQ(std::vector<std::uint8_t>(out.buffers[0].bytes.begin(), out.buffers[0].bytes.end()),
                first);
    }
    if (out.buffers.size() == 2) {
      EXPECT_EQ(std::vector<std::uint8_t>(out.buffers[1].bytes.begin(), out.buffers[1].bytes.end()),
                second);
    }
  }
}

// A string field is a zero offset word, a count word that includes the NUL, and the characters
// padded to a multiple of 4. "abc" has count 4 and takes 8 + 4 = 12 bytes; "abcd" has count 5, is
// padded to 8 and takes 16. The count stops at 1024, so 2000 characters are cut to 1023 and a NUL.
TEST(AgentProtocol, StringsCarryCountWordsPaddingAndTheCap) {
  const RoutineLayout& flag = routine(kRoutineCloudConfigSetFlag);
  // Returns the whole request body, data representation included, for a routine whose only
  // argument is the string. The field therefore starts at byte 8 and its characters at byte 16.
  auto stringField = [&](std::string_view text) {
    const Argument args[] = {text};
    auto body = encodeRequestBody(flag, {}, args);
    EXPECT_TRUE(body.has_value());
    return *body;
  };
  struct Case {
    std::string text;
    std::uint32_t count;
    std::size_t fieldBytes;  // offset and count words plus the padded bytes
  };
  const Case cases[] = {
      {"", 1, 12},
      {"abc", 4, 12},
      {"abcd", 5, 16},
      {std::string(1023, 'x'), 1024, 8 + 1024},
      {std::string(2000, 'x'), 1024, 8 + 1024},
      {std::string("ab\0cd", 5), 3, 12},  // a C string ends at its NUL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    const std::vector<std::uint8_t> body = stringField(c.text);
    ASSERT_EQ(body.size(), kDataRepresentationSize + c.fieldBytes);
    EXPECT_EQ(getU32(body, 8), 0u);
    EXPECT_EQ(getU32(body, 12), c.count);
    // The last counted byte is the NUL, also for a string that was cut. For "abc" this is byte 19.
    EXPECT_EQ(body[16 + c.count - 1], 0);
    // What the agent reads back.
    std::vector<std::uint8_t> packetBytes = message(kRoutineCloudConfigSetFlag, 0, body);
    RequestResult parsed = parseRequest(withBytes(packetBytes));
    ASSERT_EQ(parsed.status, 0);
    // The reader gets the text without its NUL, so the expected value is the first count - 1
    // characters: 1023 of the 2000, and "ab" for the text with a NUL in the middle.
    EXPECT_EQ(parsed.request->string(0), std::string_view(c.text).substr(
                                             0, std::min<std::size_t>(c.count - 1, c.text.size())));
  }
  // 2000 characters make the message 1024 bytes of string, not 2000.
  EXPECT_EQ(stringField(std::string(2000, 'y')).size() - stringField("").size(), 1024u - 4u);
}

// Gives parseReply packets that break one rule or several, and checks which status comes back.
// Where two rules are broken, the status shows which check ran first, so reordering the checks in
// parseReply can fail this test even if each check still works.
TEST(AgentProtocol, ReplyValidationFollowsItsOrder) {
  const std::int32_t store = kRoutinePersistentStoreCmd;
  const std::int32_t scalar = kRoutineSetPasscodePolicy;
  const std::int32_t codeOnly = kRoutineUpdateProfilesFlagFile;
  struct Case {
    const char* name;
    std::int32_t routine;
    std::vector<std::uint8_t> bytes;
    std::int32_t expected;
  };
  // Four bytes short of the 24 byte header, so not even the id may be relied on.
  std::vector<std::uint8_t> shortHeader(20, 0);
  // Wrong in two ways, the id and a length of 27 that fits no reply form. Only the id mismatch may
  // be reported.
  std::vector<std::uint8_t> badIdBadSize = message(store + 101, 0, {1, 2, 3});
  // A valid reply id is the request id + 100. The 36 byte form holds just a code: a nonzero code
  // is handed back as the result, while code 0 is malformed for a routine that owes values or
  // buffers, since success without them is a contradiction. For a routine that returns only a
  // code, the same 36 bytes with code 0 are a normal success.
  const Case cases[] = {
      {"fewer bytes than a header", scalar, shortHeader, kReplyMalformed},
      {"the agent went away", store, message(channel::kPeerGoneNoticeId, 0, {}), kReplyPeerGone},
      {"reply id of request + 101", store, message(store + 101, 0, scalarBody(0)),
       kReplyIdMismatch},
      {"reply id of request", scalar, message(scalar, 0, scalarBody(0, {1})), kReplyIdMismatch},
      {"the id is checked before the form", store, badIdBadSize, kReplyIdMismatch},
      {"36 bytes with code 0 to a buffer routine", store, message(store + 100, 0, scalarBody(0)),
       kReplyMalformed},
      {"36 bytes with a code to a buffer routine", store, message(store + 100, 0, scalarBody(5)),
       5},
      {"buffer routine, 40 bytes without the flag", store,
       message(store + 100, 0, scalarBody(5, {1})), kReplyMalformed},
      {"scalar with its values", scalar, message(scalar + 100, 0, scalarBody(0, {9})), 0},
      {"scalar with a code", scalar, message(scalar + 100, 0, scalarBody(-7, {9})), -7},
      {"scalar error form with a code", scalar, message(scalar + 100, 0, scalarBody(12)), 12},
      {"scalar error form with code 0", scalar, message(scalar + 100, 0, scalarBody(0)),
       kReplyMalformed},
      {"scalar of 44 bytes", scalar, message(scalar + 100, 0, scalarBody(0, {9, 9})),
       kReplyMalformed},
      {"scalar with the buffer flag", scalar,
       message(scalar + 100, channel::kCarriesBuffers, scalarBody(0, {9})), kReplyMalformed},
      {"scalar with unknown flags", scalar, message(scalar + 100, 2, scalarBody(0, {9})),
       kReplyMalformed},
      {"return code only", codeOnly, message(codeOnly + 100, 0, scalarBody(0)), 0},
      {"return code only, a code", codeOnly, message(codeOnly + 100, 0, scalarBody(3)), 3},
      {"return code only, 40 bytes", codeOnly, message(codeOnly + 100, 0, scalarBody(0, {1})),
       kReplyMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.routine, withBytes(c.bytes)), c.expected);
  }
}

// Takes one valid reply with a five byte inline buffer and damages a field or the length at a
// time. Every variant must give kReplyMalformed, whichever check notices it.
TEST(AgentProtocol, DamagedBufferRepliesAreMalformed) {
  const std::int32_t id = kRoutinePersistentStoreCmd;
  ReplyContent reply;
  const std::vector<std::uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
  reply.buffers.emplace_back(hello);
  const std::vector<std::uint8_t> good = bytesOf(replyPacket(id, reply));
  // 60 fixed bytes and the 5 of "hello". The offsets used by the cases hold only for this shape,
  // so the test stops here if the layout moves.
  ASSERT_EQ(good.size(), 65u);
  // Offsets: count 24, descriptor 28 (address, options 36, size 40), data representation 44,
  // length 52, status 56, the inline bytes from 60.
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
  };
  // The first case says 4 in the length field while the descriptor still says 5. Cases that change
  // one of two fields test that they agree; cases that change both alike test the bounds behind
  // that agreement.
  const Case cases[] = {
      {"a lying length field", [](auto& b) { putU32(b, 52, 4); }},
      {"a huge claimed buffer",
       [](auto& b) {
         // Descriptor size and length field get the same value, so they agree with each other and
         // only the comparison with the bytes really present can refuse the packet. The value is
         // close enough to the 32 bit limit that adding an offset to it in 32 bits would wrap.
         putU32(b, 40, 0xfffffff0u);
         putU32(b, 52, 0xfffffff0u);
       }},
      {"a claimed buffer one byte past the packet",
       [](auto& b) {
         // Both fields agree on 6, but the packet ends after 5: the buffer would run to byte 66 of
         // 65.
         putU32(b, 40, 6);
         putU32(b, 52, 6);
       }},
      {"no descriptors", [](auto& b) { putU32(b, 24, 0); }},
      {"two descriptors", [](auto& b) { putU32(b, 24, 2); }},
      {"too many descriptors", [](auto& b) { putU32(b, 24, 0xffffffffu); }},
      {"a size of 64", [](auto& b) { putU32(b, 4, 64); }},
      {"a size beyond the packet", [](auto& b) { putU32(b, 4, 0x7fffffffu); }},
      {"truncated", [](auto& b) { b.pop_back(); }},
      {"a byte after the buffer", [](auto& b) { b.push_back(0); }},
      {"not out-of-line bytes",
       [](auto& b) { putU32(b, 36, getU32(b, 36) ^ channel::kKindOutOfLineBytes ^ 2); }},
      {"an unknown option", [](auto& b) { putU32(b, 36, getU32(b, 36) | 0x40000000u); }},
      {"physical copy",
       [](auto& b) { putU32(b, 36, (getU32(b, 36) & ~channel::kCopyMask) | 0x200); }},
      {"inline bytes at another place", [](auto& b) { putU32(b, 28, 61); }},
      {"a memfd that was never passed",
       [](auto& b) {
         // Without the inline bit the descriptor stands for a passed file, and a packet made by
         // withBytes comes with none.
         putU32(b, 36, getU32(b, 36) & ~channel::kPlacedInline);
         putU32(b, 28, 0);
       }},
      {"the flag dropped", [](auto& b) { putU32(b, 8, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so damage does not add up.
    std::vector<std::uint8_t> bytes = good;
    c.damage(bytes);
    EXPECT_EQ(parse(id, withBytes(bytes)), kReplyMalformed);
  }
  // The undamaged bytes still parse, which shows that the refusals above come from the damage and
  // not from the template.
  EXPECT_EQ(parse(id, withBytes(good)), 0);
}

// A memfd with `bytes`, sealed with `seals`.
UniqueFd memfd(std::span<const std::uint8_t> bytes, unsigned seals) {
  // MFD_ALLOW_SEALING is required: without it the kernel creates the file with F_SEAL_SEAL already
  // set, and adding seals fails.
  UniqueFd fd(::memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Sealing comes after the write, because F_SEAL_WRITE and F_SEAL_GROW would make that write
  // fail. With 0 the file stays unsealed.
  if (seals != 0) {
    EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, seals), 0);
  }
  return fd;
}

// Keeps the packet bytes fixed and varies only the attached files. One file with all four seals
// and exactly the claimed size is accepted; a missing seal, another size, another kind of file or
// another number of files is refused.
TEST(AgentProtocol, MemfdBuffersMustBeFullySealedAndOfTheClaimedSize) {
  const std::int32_t id = kRoutineGetKYProfiles;
  const std::vector<std::uint8_t> big(channel::kInlineBufferLimit + 1, 0x5a);
  ReplyContent reply;
  reply.buffers.emplace_back(big);
  reply.values = {0, 0};
  // The memfd made by the encoder is dropped here, as bytesOf keeps bytes only. The descriptor in
  // the bytes remains and claims big.size().
  const std::vector<std::uint8_t> bytes = bytesOf(replyPacket(id, reply));
  constexpr unsigned kAll = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
  const std::span<const std::uint8_t> shorter(big.data(), big.size() - 1);
  std::vector<std::uint8_t> longer = big;
  longer.push_back(0x5a);
  struct Case {
    const char* name;
    // A function instead of a ready list, so that each case opens its descriptors when it runs and
    // hands them over to its packet.
    std::function<std::vector<UniqueFd>()> files;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"sealed",
       [&] {
         std::vector<UniqueFd> f;
         f.push_back(memfd(big, kAll));
         return f;
       },
       0},
      {"seals that could still be added to",
       [&] {
         std::vector<UniqueFd> f;
         // The content is already frozen by the other three seals; the refusal rests on
         // F_SEAL_SEAL alone.
         f.push_back(memfd(big, kAll & ~F_SEAL_SEAL));
         return f;
       },
       kReplyMalformed},
      {"unsealed",
       [&] {
         std::vector<UniqueFd> f;
         f.push_back(memfd(big, 0));
         return f;
       },
       kReplyMalformed},
      {"writable",
       [&] {
         std::vector<UniqueFd> f;
         // Without the write seal the sender could still change the bytes after they were checked.
         f.push_back(memfd(big, kAll & ~F_SEAL_WRITE));
         return f;
       },
       kReplyMalformed},
      {"shrinkable",
       [&] {
         std::vector<UniqueFd> f;
         // Without the shrink seal the sender could truncate the file later, and touching a mapped
         // page beyond the new end raises SIGBUS.
         f.push_back(memfd(big, kAll & ~F_SEAL_SHRINK));
         return f;
       },
       kReplyMalformed},
      {"growable",
       [&] {
         std::vector<UniqueFd> f;
         f.push_back(memfd(big, kAll & ~F_SEAL_GROW));
         return f;
       },
       kReplyMalformed},
      {"shorter than claimed",
       [&] {
         std::vector<UniqueFd> f;
         f.push_back(memfd(shorter, kAll));
         return f;
       },
       kReplyMalformed},
      {"longer than claimed",
       [&] {
         std::vector<UniqueFd> f;
         f.push_back(memfd(longer, kAll));
         return f;
       },
       kReplyMalformed},
      {"not a memfd",
       [&] {
         std::vector<UniqueFd> f;
         // A descriptor that opens fine but has no seals to query.
         f.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
         return f;
       },
       kReplyMalformed},
      {"missing", [&] { return std::vector<UniqueFd>(); }, kReplyMalformed},
      {"one too many",
       [&] {
         std::vector<UniqueFd> f;
         // Both files would pass on their own. The packet has one descriptor, so the second file
         // belongs to nothing.
         f.push_back(memfd(big, kAll));
         f.push_back(memfd(big, kAll));
         return f;
       },
       kReplyMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    channel::Packet packet = withBytes(bytes);
    packet.files = c.files();
    ReplyValues out;
    ASSERT_EQ(parse(id, std::move(packet), &out), c.expected);
    if (c.expected == 0) {
      ASSERT_EQ(out.buffers.size(), 1u);
      // The form of std::equal with four iterators also compares the lengths, so a buffer that is
      // cut short fails.
      EXPECT_TRUE(std::equal(big.begin(), big.end(), out.buffers[0].bytes.begin(),
                             out.buffers[0].bytes.end()));
    }
  }
  // Files passed with a reply that must not carry any are refused too.
  channel::Packet scalar =
      withBytes(message(kRoutineSetPasscodePolicy + 100, 0, scalarBody(0, {1})));
  // The bytes alone are a valid 40 byte reply with code 0, so the attached file is the only reason
  // for the refusal.
  scalar.files.push_back(memfd(big, kAll));
  EXPECT_EQ(parse(kRoutineSetPasscodePolicy, std::move(scalar)), kReplyMalformed);
}

// Encodes a request with two buffers and mixed arguments, checks that parseRequest gives back what
// went in, then damages the same bytes field by field.
TEST(AgentProtocol, RequestsRoundTripAndBadOnesAreRefused) {
  const RoutineLayout& recomposite = routine(kRoutineRecompositeProfileWithInfo);
  const std::vector<std::uint8_t> auth(32, 7);
  const std::vector<std::uint8_t> info = {1, 2, 3, 4, 5};
  const std::span<const std::uint8_t> buffers[] = {auth, info};
  const Argument args[] = {std::int32_t{501}, std::string_view("alice"), std::string_view("UUID"),
                           std::int32_t{1}};
  auto body = encodeRequestBody(recomposite, buffers, args);
  ASSERT_TRUE(body);
  // This local hides the helper function of the same name for the rest of the test. The packet is
  // assembled directly because the helper cannot add buffer descriptors.
  channel::OutgoingMessage message;
  message.id = recomposite.id;
  message.reply = 9;
  message.carriesBuffers = true;
  message.buffers = buffers;
  message.body = *body;
  auto packet = channel::assemble(message);
  ASSERT_TRUE(packet);
  // Both buffers travel inline, so the bytes are the complete packet and no file is lost.
  const std::vector<std::uint8_t> good = bytesOf(*packet);
  RequestResult parsed = parseRequest(withBytes(good));
  ASSERT_EQ(parsed.status, 0);
  EXPECT_EQ(parsed.request->replyEndpoint, 9u);
  EXPECT_EQ(parsed.request->integer(0), 501);
  EXPECT_EQ(parsed.request->string(1), "alice");
  EXPECT_EQ(parsed.request->string(2), "UUID");
  EXPECT_EQ(parsed.request->integer(3), 1);
  ASSERT_EQ(parsed.request->buffers.size(), 2u);
  EXPECT_EQ(parsed.request->buffers[1].size(), 5u);

  // Fields start after header (24), count (4), two descriptors (32) and the record (8): 68.
  constexpr std::size_t kFields = 68;
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::int32_t expected;
  };
  // From kFields come the integer 501, then the string "alice": offset word at + 4, count 6 at +
  // 8, characters at + 12 and the NUL at + 17. A count of 1024 respects the cap but runs past the
  // packet, unlike 1025, which breaks the cap itself. The buffer lengths are the two words before
  // the 32 + 5 inline bytes, so size - 45 hits the one that says 32.
  const Case cases[] = {
      {"unknown routine", [](auto& b) { putU32(b, 0, 18030); }, kRequestUnknownRoutine},
      {"another data representation", [](auto& b) { b[60] ^= 1; }, kRequestMalformed},
      {"string offset word not zero", [](auto& b) { putU32(b, kFields + 4, 1); },
       kRequestMalformed},
      {"string count 0", [](auto& b) { putU32(b, kFields + 8, 0); }, kRequestMalformed},
      {"string count over 1024", [](auto& b) { putU32(b, kFields + 8, 1025); }, kRequestMalformed},
      {"string count past the end", [](auto& b) { putU32(b, kFields + 8, 1024); },
       kRequestMalformed},
      {"string without its NUL", [](auto& b) { b[kFields + 12 + 5] = 'x'; }, kRequestMalformed},
      {"string with a NUL inside", [](auto& b) { b[kFields + 12 + 2] = 0; }, kRequestMalformed},
      {"a lying buffer length", [&](auto& b) { putU32(b, b.size() - 32 - 5 - 8, 31); },
       kRequestMalformed},
      {"no buffer flag", [](auto& b) { putU32(b, 8, 0); }, kRequestMalformed},
      {"truncated",
       [](auto& b) {
         // The cut falls inside the first integer. The size word is set to the same 70 bytes, so
         // the header agrees with the packet and the field reader has to notice the missing half.
         b.resize(kFields + 2);
         putU32(b, 4, kFields + 2);
       },
       kRequestMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = good;
    c.damage(bytes);
    EXPECT_EQ(parseRequest(withBytes(bytes)).status, c.expected);
  }
}

}  // namespace
}  // namespace qb::agent
