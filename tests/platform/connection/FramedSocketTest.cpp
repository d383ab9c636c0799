/*
 * Sends and receives frame bytes over a connected pair of Unix seqpacket sockets, which keep
 * record boundaries. Frames up to the inline limit travel in the record itself, larger ones in a
 * sealed memfd whose descriptor is passed along. Regular traffic goes through sendFrameBytes,
 * while rule-breaking records are put on the socket by sendRaw. The receiver has to tell malformed
 * records, a closed peer and an empty socket apart.
 */
#include "platform/connection/FramedSocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/base/UniqueFd.h"
#include "platform/connection/Frame.h"
#include "support/TestSupport.h"

namespace qb::platform::connection {
namespace {

struct Pair {
  UniqueFd a;
  UniqueFd b;
};

Pair seqpacketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Byte i is (i * 31 + 7) mod 256: 7, 38, 69 and so on, with 255 at index 8 and 30 at index 9.
// Neighbours differ, so lost or shifted bytes show up in the comparison.
std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  }
  return bytes;
}

// Sends one raw record with an optional descriptor, as a peer that does not play by the rules.
void sendRaw(int socket, const std::vector<std::uint8_t>& record, int descriptor) {
  ASSERT_TRUE(qb::testing::sendRecordWithDescriptor(socket, record, descriptor));
}

TEST(FramedSocket, SmallFramesTravelInlineAndLargeOnesInASealedMemfd) {
  Pair pair = seqpacketPair();
  // The two middle sizes sit on either side of the inline limit, and the last is 3 MiB. Sending
  // and receiving happen in one thread, so a record has to fit the socket's buffer; for the large
  // sizes just the header and a descriptor go through it.
  for (std::size_t size :
       {std::size_t{1}, kMaxInlineFrameBytes, kMaxInlineFrameBytes + 1, std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    const auto sent = pattern(size);
    ASSERT_TRUE(sendFrameBytes(pair.a.get(), sent));
    auto received = receiveFrameBytes(pair.b.get());
    ASSERT_TRUE(received.has_value()) << received.error().message;
    EXPECT_EQ(*received, sent);
  }
  // An empty frame is refused by the sender.
  EXPECT_EQ(sendFrameBytes(pair.a.get(), {}).error(), std::errc::message_size);
}

// The iterator's own descriptor is counted too. That does no harm, because two counts taken this
// way are compared with each other.
std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST(FramedSocket, RefusesWhatAPeerCouldChangeOrOversize) {
  // Out-of-line frames in memfds the sender could still change, or that do not hold exactly
  // what the record announces. Each is refused, and the passed descriptor does not stay open.
  constexpr unsigned kAll = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  // Each of the first five cases lacks at least one seal while the size is right; the last two
  // have all seals but a size that misses the announced 100 by one.
  const struct {
    const char* what;
    unsigned seals;
    std::size_t size;
  } cases[] = {
      {"unsealed", 0, 100},
      {"writable", kAll & ~F_SEAL_WRITE, 100},
      {"shrinkable", kAll & ~F_SEAL_SHRINK, 100},
      {"growable", kAll & ~F_SEAL_GROW, 100},
      {"seals that could still be added to", kAll & ~F_SEAL_SEAL, 100},
      {"shorter than its record", kAll, 99},
      {"longer than its record", kAll, 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair pair = seqpacketPair();
    const std::size_t before = openDescriptors();
    {
      // Without MFD_ALLOW_SEALING the memfd would refuse the seals added below.
      UniqueFd memory(::memfd_create("t", MFD_CLOEXEC | MFD_ALLOW_SEALING));
      const auto body = pattern(c.size);
      // The content has to be written before sealing, since F_SEAL_WRITE forbids later writes.
      ASSERT_EQ(::write(memory.get(), body.data(), body.size()), static_cast<ssize_t>(c.size));
      if (c.seals != 0) {
        ASSERT_EQ(::fcntl(memory.get(), F_ADD_SEALS, c.seals), 0);
      }
      sendRaw(pair.a.get(), encodeRecordHeader(RecordForm::OutOfLine, 100), memory.get());
    }
    auto received = receiveFrameBytes(pair.b.get());
    ASSERT_FALSE(received.has_value());
    EXPECT_EQ(received.error().status, ReceiveStatus::Malformed);
    // The test's own memfd was closed at the end of the block, so an extra descriptor here would
    // be the received one, left open on the refusal path.
    EXPECT_EQ(openDescriptors(), before);
  }
  {
    // An inline record larger than any we accept.
    Pair pair = seqpacketPair();
    auto record = encodeRecordHeader(RecordForm::Inline, kMaxInlineFrameBytes + 10);
    // The body matches the announced length, so the size alone is the reason for refusal.
    record.resize(record.size() + kMaxInlineFrameBytes + 10, 1);
    sendRaw(pair.a.get(), record, -1);
    auto received = receiveFrameBytes(pair.b.get());
    ASSERT_FALSE(received.has_value());
    EXPECT_EQ(received.error().status, ReceiveStatus::Malformed);
  }
}

TEST(FramedSocket, TellsAClosedPeerFromAnEmptySocket) {
  Pair pair = seqpacketPair();
  // Receiving on an empty socket has to return at once with EAGAIN; a blocking receive would hang
  // the test here.
  auto nothing = receiveFrameBytes(pair.b.get());
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().status, ReceiveStatus::Failed);
  EXPECT_EQ(nothing.error().error, EAGAIN);
  // The fallback true makes an error fail this check just as a wrong answer would; the check after
  // the close uses false for the same reason.
  EXPECT_EQ(waitReadable(pair.b.get(), 10).value_or(true), false);
  pair.a.reset();
  // A closed peer counts as readable, so a waiting caller wakes up and learns of the close from
  // its next receive.
  EXPECT_EQ(waitReadable(pair.b.get(), 1000).value_or(false), true);
  auto closed = receiveFrameBytes(pair.b.get());
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().status, ReceiveStatus::Closed);
  // The send has to report the broken pipe as an error. A SIGPIPE would by default end the whole
  // test process.
  EXPECT_EQ(sendFrameBytes(pair.b.get(), pattern(4)).error(), std::errc::broken_pipe);
}

}  // namespace
}  // namespace qb::platform::connection
