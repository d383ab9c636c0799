/*
 * Checks the framed bzip2 format, the decoding of KY data into a dictionary, and the calls that
 * fetch such data from the agent. The framing tests come first, since the decoding tests build
 * their input with the same compressor. Bad input is made by rewriting the length claim or
 * damaging the stream of a good frame, and log messages are checked through a LogCapture created
 * before the call. The agent calls run against a FakeAgent, with the port caches reset around it
 * so that nothing cached carries over.
 */
#include <quorbis/agent/DirectoryProfiles.h>

#include <gtest/gtest.h>
#include <quorbis/foundation/PlistCodec.h>

#include <atomic>
#include <cstring>
#include <string>

#include "agent/AgentRoutines.h"
#include "platform/compress/Bzip2.h"
#include "platform/log/SystemLog.h"
#include "support/FakeAgent.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace {

using qb::platform::LogCapture;
namespace plist = qb::plist;

// Compresses the content properly and then overwrites only the claimed length, so the stream stays
// valid and the claim is the one thing that can be wrong.
std::vector<std::uint8_t> framedWithClaim(std::span<const std::uint8_t> content,
                                          std::uint32_t claim) {
  auto framed = BZip2Compress(content);
  EXPECT_TRUE(framed);
  if (!framed) return {};
  // The claim sits in bytes 4 to 7, lowest byte first: 5003 is 0x138b and becomes 8b 13 00 00.
  for (int i = 0; i < 4; ++i) (*framed)[4 + i] = static_cast<std::uint8_t>(claim >> (8 * i));
  return *framed;
}

// A failed write is recorded as a test failure and yields empty bytes, so the caller goes on
// without dereferencing an empty result.
std::vector<std::uint8_t> xml(const plist::Value& value) {
  auto bytes = plist::writeXml(value);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::vector<std::uint8_t>();
}

TEST(BZip2Framing, RoundTripsWithTheDocumentedHeader) {
  std::string text;
  // 217,930 bytes in all, more than the 200,000 of one block at bzip2 level 2, so the round trip
  // covers a stream of several blocks.
  for (int i = 0; i < 20000; ++i) text += "payload " + std::to_string(i % 97) + "\n";
  const std::vector<std::vector<std::uint8_t>> inputs = {
      {}, qb::testing::bytesOf("x"), qb::testing::bytesOf(text)};
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.size());
    auto framed = BZip2Compress(input);
    ASSERT_TRUE(framed);
    ASSERT_GE(framed->size(), kBZip2FrameHeaderSize);
    EXPECT_EQ(std::memcmp(framed->data(), "BZ2a", 4), 0);
    // The top byte is cast before its shift because it would otherwise be promoted to a signed
    // int, where a shift by 24 can reach the sign bit.
    const std::uint32_t length = (*framed)[4] | (*framed)[5] << 8 | (*framed)[6] << 16 |
                                 static_cast<std::uint32_t>((*framed)[7]) << 24;
    EXPECT_EQ(length, input.size());
    for (int i = 8; i < 16; ++i) EXPECT_EQ((*framed)[i], 0) << i;
    // The stream is plain bzip2 after the header.
    EXPECT_EQ(std::memcmp(framed->data() + 16, "BZh2", 4), 0);
    EXPECT_TRUE(IsBZip2Compressed(*framed));
    auto back = BZip2Decompress(*framed);
    // The empty stream expands to nothing, which is what it claims.
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, input);
  }
}

// A frame is accepted only if its stream expands to exactly the claimed length and ends where the
// frame ends. One byte more or less in the claim, a cut, an extra byte or a changed byte must each
// give no result.
TEST(BZip2Framing, RefusesWhatDoesNotExpandToExactlyItsClaim) {
  const std::vector<std::uint8_t> content = qb::testing::bytesOf(std::string(5000, 'a') + "end");
  auto good = BZip2Compress(content);
  ASSERT_TRUE(good);
  std::vector<std::uint8_t> truncated(good->begin(), good->end() - 10);
  std::vector<std::uint8_t> trailing = *good;
  trailing.push_back(0);
  std::vector<std::uint8_t> damaged = *good;
  // Half the size plus 8 is at least 16 for any frame, so the changed byte lies in the stream and
  // not in the header.
  damaged[damaged.size() / 2 + 8] ^= 0x5a;
  // The header still claims 5003 bytes, but no stream follows. It is refused as data and yet
  // counts as framed, because IsBZip2Compressed looks at the start and not at the stream.
  std::vector<std::uint8_t> headerOnly(good->begin(), good->begin() + 16);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"ClaimsMore", framedWithClaim(content, content.size() + 1)},
      {"ClaimsLess", framedWithClaim(content, content.size() - 1)},
      {"ClaimsZero", framedWithClaim(content, 0)},
      {"ClaimAboveTheCap", framedWithClaim(content, kBZip2FramedMaxLength + 1)},
      {"ClaimAllOnes", framedWithClaim(content, 0xffffffffu)},
      {"Truncated", truncated},
      {"Trailing", trailing},
      {"Damaged", damaged},
      {"HeaderOnly", headerOnly},
      {"NotFramed", qb::testing::bytesOf("BZ2b0000000000000000")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(BZip2Decompress(c.bytes));
  }
  // Fifteen bytes are too short to be framed; sixteen with the magic are framed.
  const auto fifteen = qb::testing::bytesOf("BZ2a00000000000");
  EXPECT_FALSE(IsBZip2Compressed(fifteen));
  EXPECT_TRUE(IsBZip2Compressed(headerOnly));
}

TEST(BZip2Framing, ABombIsRefusedWithinTheCap) {
  // 24 MiB of zeros compress to a few hundred bytes; claiming the cap or a kilobyte, neither
  // expansion may go past what it claims.
  const std::vector<std::uint8_t> zeros(24u << 20, 0);
  auto stream = qb::platform::compress::bzip2Compress(zeros, 9, 1u << 20);
  ASSERT_TRUE(stream);
  // Makes sure the input really is tiny beside the 25,165,824 bytes it expands to; otherwise the
  // test would prove little.
  ASSERT_LT(stream->size(), 4096u);
  for (std::uint32_t claim :
       {std::uint32_t{1024}, static_cast<std::uint32_t>(kBZip2FramedMaxLength)}) {
    SCOPED_TRACE(claim);
    // The frame is put together by hand around the ready stream, with the 8 header bytes after the
    // claim left at zero.
    std::vector<std::uint8_t> framed(16, 0);
    std::memcpy(framed.data(), "BZ2a", 4);
    for (int i = 0; i < 4; ++i) framed[4 + i] = static_cast<std::uint8_t>(claim >> (8 * i));
    framed.insert(framed.end(), stream->begin(), stream->end());
    // A new capture for each claim, so the message of the first round cannot satisfy the second.
    LogCapture capture;
    EXPECT_FALSE(BZip2Decompress(framed));
    EXPECT_TRUE(capture.contains("BZip2Decompress: decompressed length mismatch"));
  }
  // The layer itself stops one byte past its bound.
  auto expanded = qb::platform::compress::bzip2Expand(*stream, 1u << 20);
  EXPECT_EQ(expanded.status, qb::platform::compress::ExpandStatus::TooLarge);
}

// KYDataToProfileInfo accepts a plain property list or a framed one, and turns a "CompressedData"
// entry into "Data". Each block covers one of these shapes; the last shows that a failed expansion
// is logged and does not fail the call.
TEST(KYDataToProfileInfo, ReadsPlainFramedAndCompressedInfo) {
  const auto document = qb::testing::bytesOf("<plist>a profile document</plist>");
  const plist::Dictionary plain{{"Data", plist::Value(plist::Data(document))},
                                {"Filename", std::string("a.qbprofile")},
                                {"KYAttributeUUID", std::string("UUID-1")}};
  // A plain dictionary with "Data" comes back as it is.
  {
    const plist::Data data(xml(plist::Value(plain)));
    auto info = KYDataToProfileInfo(&data);
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, plain);
  }
  // The whole value framed: the same.
  {
    auto framed = BZip2Compress(xml(plist::Value(plain)));
    ASSERT_TRUE(framed);
    const plist::Data data(*framed);
    auto info = KYDataToProfileInfo(&data);
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, plain);
  }
  // "CompressedData" is replaced by "Data", also when both were there (with a message).
  {
    auto framedDocument = BZip2Compress(document);
    ASSERT_TRUE(framedDocument);
    plist::Dictionary both{{"CompressedData", plist::Value(plist::Data(*framedDocument))},
                           {"Data", plist::Value(plist::Data(qb::testing::bytesOf("stale")))},
                           {"Filename", std::string("b.qbprofile")},
                           {"KYAttributeUUID", std::string("UUID-2")}};
    const plist::Data data(xml(plist::Value(both)));
    LogCapture capture;
    auto info = KYDataToProfileInfo(&data);
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->contains("CompressedData"));
    ASSERT_NE(info->find("Data"), nullptr);
    // The expanded document wins over the "stale" bytes that were already under "Data".
    EXPECT_EQ(info->find("Data")->asData()->toVector(), document);
    EXPECT_TRUE(
        capture.contains("Data contains both 'CompressedData' and 'Data' keys. "
                         "<File: b.qbprofile; KYAttributeUUID: UUID-2>"));
  }
  // "CompressedData" that does not expand stays as it was.
  {
    // The claim is 7 while the document has 33 bytes, so the expansion is refused and the entry
    // stays. There is no KYAttributeUUID either, which is why the message prints (null).
    plist::Dictionary broken{
        {"CompressedData", plist::Value(plist::Data(framedWithClaim(document, 7)))},
        {"Filename", std::string("c.qbprofile")}};
    const plist::Data data(xml(plist::Value(broken)));
    LogCapture capture;
    auto info = KYDataToProfileInfo(&data);
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, broken);
    EXPECT_TRUE(
        capture.contains("Unable to decompress data. <File: c.qbprofile; "
                         "KYAttributeUUID: (null)>"));
  }
}

TEST(KYDataToProfileInfo, RefusesWhatIsNoDictionary) {
  EXPECT_FALSE(KYDataToProfileInfo(nullptr));
  LogCapture capture;
  // A valid property list whose top level is an array, so it parses and is refused for its type.
  // The garbage further down fails earlier, in the parser, and gets a different message.
  const plist::Data array(xml(plist::Value(plist::Array{1, 2})));
  EXPECT_FALSE(KYDataToProfileInfo(&array));
  EXPECT_TRUE(capture.contains("Unserialized KY data is not a plist"));
  const plist::Data garbage(qb::testing::bytesOf("not a property list"));
  EXPECT_FALSE(KYDataToProfileInfo(&garbage));
  EXPECT_TRUE(capture.contains("Error converting KY data to property list: "));
}

// An empty input still yields the ManagedSource entry. Otherwise KYType and KYAttributeUUID appear
// under new keys, the empty KYNode is left out, and "Data" is not carried over.
TEST(GetUserDataForKYProfile, CopiesTheNonEmptyRecordFields) {
  EXPECT_EQ(GetUserDataForKYProfile({}), (plist::Dictionary{{"ManagedSource", std::string("KY")}}));
  const plist::Dictionary info{{"KYType", std::string("Groups")},
                               {"KYNode", std::string("")},
                               {"KYAttributeUUID", std::string("U-3")},
                               {"Data", plist::Value(plist::Data())}};
  EXPECT_EQ(GetUserDataForKYProfile(info),
            (plist::Dictionary{{"ManagedSource", std::string("KY")},
                               {"KY_RecordType", std::string("Groups")},
                               {"KY_AttributeUUID", std::string("U-3")}}));
}

TEST(KYProfileRequests, AskTheAgentWithTheNameAndReadItsArray) {
  qb::testing::TempRoot root;
  // Ports cached by an earlier test would otherwise be used here. The reset is repeated once the
  // calls without an agent are done, so their outcome cannot affect the calls to the fake one.
  qb::agent::resetAgentPortCachesForTesting();
  const std::string_view name = "alice";
  // Without an agent: nothing.
  EXPECT_FALSE(HasKYProfiles(&name));
  EXPECT_FALSE(GetKYProfiles(&name));
  qb::agent::resetAgentPortCachesForTesting();

  const plist::Array offered{
      plist::Value(plist::Dictionary{{"KYAttributeUUID", std::string("U")}})};
  // Atomic because the test changes it while the fake agent exists, and the handler that reads it
  // may run on another thread.
  std::atomic<bool> replyWithArray = true;
  // Answers the has request with 1 only for "alice", and any other request with a property list.
  // Both answers carry the status -7, so a caller that took the status for the verdict would fail
  // the checks below.
  qb::testing::FakeAgent agent([&](const qb::testing::FakeRequest& request) {
    if (request.id == qb::agent::kRoutineHasKYProfiles) {
      return qb::testing::FakeAnswer::values(request.string(0) == "alice" ? 1 : 0, -7);
    }
    auto bytes = plist::writeBinary(replyWithArray ? plist::Value(offered)
                                                   : plist::Value(plist::Dictionary{}));
    return qb::testing::FakeAnswer::buffers({*bytes}, -7);
  });
  LogCapture capture;
  // The reply's status is not what decides.
  EXPECT_TRUE(HasKYProfiles(&name));
  EXPECT_TRUE(capture.contains("HasKYProfiles found = YES"));
  // The null name reaches the agent as "", which is not "alice", so the answer is 0.
  EXPECT_FALSE(HasKYProfiles(nullptr));
  EXPECT_EQ(GetKYProfiles(&name), offered);
  EXPECT_TRUE(capture.contains("GetKYProfiles array count = 1"));
  // From here the agent sends a dictionary, which is a valid property list but no array, so
  // GetKYProfiles must return nothing.
  replyWithArray = false;
  EXPECT_FALSE(GetKYProfiles(&name));
  // A null name travels as the empty string.
  const auto requests = agent.requests();
  ASSERT_GE(requests.size(), 2u);
  // Index 1 is the second call made to this agent, the one with the null name. The earlier calls
  // without an agent never reached it.
  EXPECT_EQ(requests[1].string(0), "");
  // Clears what was cached for the fake agent, which goes away at the end of this test.
  qb::agent::resetAgentPortCachesForTesting();
}

}  // namespace
