// A service connection against a scripted peer on the other end of a socket pair: the peer
// speaks raw frames, so it can do what no well-behaved connection would.
#include <quorbis/plugins/ServiceConnection.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "platform/connection/Frame.h"
#include "platform/connection/FramedSocket.h"
#include "plugins/service/ServiceConnectionInternal.h"

namespace qb::plugins {
namespace {

namespace pc = qb::platform::connection;
using qb::archive::Object;
using qb::archive::ObjectArray;

constexpr const char* kEnter = "enter";
constexpr const char* kBack = "back";
constexpr int kNoTimeout = -1;

const qb::archive::ClassList& stringClasses() {
  static const qb::archive::ClassList classes = {&qb::archive::ObjectClass::string()};
  return classes;
}

// Every call of the peer is answered only after a synchronous call back to it; while that call
// waits, the peer's next call is served inside it, one level deeper.
class CallingBack final : public ServiceExportedObject {
 public:
  void handleServiceCall(const ServiceMethod&, ObjectArray, ServiceReply reply) override {
    ++entered;
    std::shared_ptr<ServiceConnection> c = connection.lock();
    c->sendSynchronousMessage(
        kBack, {}, [](ObjectArray) {}, [](const JXError&) {});
    reply(ObjectArray{Object(std::string("done"))});
  }
  std::weak_ptr<ServiceConnection> connection;
  int entered = 0;
};

std::optional<pc::Frame> receiveFrame(int socket) {
  if (auto ready = pc::waitReadable(socket, kNoTimeout); !ready || !*ready) return std::nullopt;
  auto bytes = pc::receiveFrameBytes(socket);
  if (!bytes) return std::nullopt;
  auto frame = pc::decodeFrame(*bytes);
  return frame ? std::optional<pc::Frame>(std::move(*frame)) : std::nullopt;
}

bool sendCall(int socket, std::uint64_t id, const char* selector) {
  pc::Frame frame;
  frame.kind = pc::FrameKind::Call;
  frame.id = id;
  frame.selector = selector;
  auto bytes = pc::encodeFrame(frame);
  return bytes && pc::sendFrameBytes(socket, *bytes).has_value();
}

TEST(ServiceConnection, APeerThatCallsBackNineLevelsDeepIsRefusedAtTheNinth) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
  platform::UniqueFd peer(ends[1]);
  std::shared_ptr<ServiceConnection> connection =
      detail::ConnectionAccess::makeConnection(platform::UniqueFd(ends[0]));
  auto object = std::make_shared<CallingBack>();
  object->connection = connection;
  connection->setExportedInterface(ServiceInterface({ServiceMethod{kEnter, {}, stringClasses()}}));
  connection->setRemoteInterface(ServiceInterface({ServiceMethod{kBack, {}, stringClasses()}}));
  connection->setExportedObject(object);
  // Long enough never to end a wait in this test: the peer's close ends them all.
  connection->setReplyTimeout(std::chrono::minutes(10));
  connection->resume();

  // The peer answers each call back with a deeper call of its own, and stops at the first reply.
  std::optional<pc::Frame> answer;
  int callsBack = 0;
  std::thread script([&] {
    std::uint64_t next = 1;
    if (!sendCall(peer.get(), next++, kEnter)) return;
    while (auto frame = receiveFrame(peer.get())) {
      if (frame->kind == pc::FrameKind::Reply) {
        answer = std::move(*frame);
        break;
      }
      ++callsBack;
      // A connection without a cap would never refuse: give up well past where it should.
      if (next > 20 || !sendCall(peer.get(), next++, kEnter)) break;
    }
    peer.reset();
  });
  runEventLoopOnce(std::chrono::minutes(10));
  script.join();

  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->id, 9u);
  EXPECT_EQ(answer->failure, pc::ReplyFailure::Busy);
  EXPECT_EQ(object->entered, 8);
  EXPECT_EQ(callsBack, 8);
  EXPECT_FALSE(connection->isValid());  // the peer went away after the refusal
  connection->invalidate();
}

}  // namespace
}  // namespace qb::plugins
