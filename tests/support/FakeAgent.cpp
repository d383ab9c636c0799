/*
 * Plays an agent service for tests: it listens under a registered name, records each request and
 * lets a handler choose the answer. One background thread polls the listener and the open
 * connections and passes a ready connection to serve, which receives, parses, records, calls the
 * handler and replies. The request list, the answered count and the stop flag are shared with the
 * test's thread under mutex_; the connections belong to the background thread alone.
 */
#include "FakeAgent.h"

#include <quorbis/foundation/PlistCodec.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "platform/channel/Channel.h"
#include "platform/registry/ServiceRegistry.h"

namespace qb::testing {

namespace channel = qb::platform::channel;

// An index past the end and an argument of another type both give 0, the same as a real 0.
std::int32_t FakeRequest::integer(std::size_t i) const {
  if (i >= arguments.size()) return 0;
  const auto* v = std::get_if<std::int32_t>(&arguments[i]);
  return v ? *v : 0;
}

std::string FakeRequest::string(std::size_t i) const {
  if (i >= arguments.size()) return {};
  const auto* v = std::get_if<std::string>(&arguments[i]);
  return v ? *v : std::string();
}

FakeAnswer FakeAnswer::values(std::int32_t first, std::int32_t second) {
  FakeAnswer a;
  a.reply.values = {first, second};
  return a;
}

// The status travels as the first reply value. The bytes wait in replyBuffers until serve attaches
// them to the reply.
FakeAnswer FakeAnswer::buffers(std::vector<std::vector<std::uint8_t>> buffers,
                               std::int32_t status) {
  FakeAnswer a;
  a.replyBuffers = std::move(buffers);
  a.reply.values = {status, 0};
  return a;
}

FakeAnswer FakeAnswer::error(std::int32_t code) {
  FakeAnswer a;
  a.reply.errorForm = true;
  a.reply.returnCode = code;
  return a;
}

FakeAnswer FakeAnswer::rawBytes(std::vector<std::uint8_t> bytes,
                                std::vector<platform::UniqueFd> files) {
  FakeAnswer a;
  a.kind = Kind::Raw;
  a.raw = std::move(bytes);
  a.files = std::move(files);
  return a;
}

FakeAnswer FakeAnswer::close() {
  FakeAnswer a;
  a.kind = Kind::Close;
  return a;
}

FakeAnswer FakeAnswer::none() {
  FakeAnswer a;
  a.kind = Kind::None;
  return a;
}

FakeAgent::FakeAgent(Handler handler, std::string_view name, long uid)
    : handler_(std::move(handler)) {
  platform::registry::ListenResult listening = platform::registry::listenOn(name, uid);
  if (!listening.listener) {
    throw std::runtime_error("FakeAgent cannot listen: errno " + std::to_string(listening.error));
  }
  // The listener and the wake descriptor are set before the thread starts, because run uses them
  // without a lock.
  listener_ = std::move(listening.listener);
  path_ = listening.path;
  wake_.reset(::eventfd(0, EFD_CLOEXEC));
  thread_ = std::thread([this] { run(); });
}

FakeAgent::~FakeAgent() { stop(); }

void FakeAgent::stop() {
  {
    // Only the first call gets past this check, so the destructor can follow an explicit stop
    // without joining twice.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  // An eventfd takes writes of eight bytes. This one makes poll return, and run then ends.
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof(one));
  // Comes before the listener is closed, since run polls it until the end. The handler runs on
  // this same thread, so it must not call stop.
  thread_.join();
  listener_.reset();
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

std::vector<FakeRequest> FakeAgent::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::size_t FakeAgent::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

// Returns at once when no request is outstanding, even if none has come yet. Called from the
// handler it would never return: the request in hand is in requests_ but not yet counted in
// answered_.
void FakeAgent::waitUntilAnswered() const {
  std::unique_lock<std::mutex> lock(mutex_);
  answeredChanged_.wait(lock, [this] { return answered_ >= requests_.size(); });
}

void FakeAgent::run() {
  std::vector<platform::UniqueFd> connections;
  for (;;) {
    // Rebuilt each round because connections come and go. Slot 0 is the wake descriptor, slot 1
    // the listener, and connections start at slot 2; one accepted in this round is first polled in
    // the next.
    std::vector<pollfd> fds;
    fds.push_back({wake_.get(), POLLIN, 0});
    fds.push_back({listener_.get(), POLLIN, 0});
    for (const auto& c : connections) fds.push_back({c.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) return;  // connections close as the vector goes
    if (fds[1].revents & POLLIN) {
      platform::registry::AcceptResult accepted =
          platform::registry::acceptConnection(listener_.get());
      if (accepted.connection) connections.push_back(std::move(accepted.connection));
    }
    // Closing waits until the ready connections have been served. Erasing an entry destroys its
    // UniqueFd, which closes the descriptor.
    std::vector<int> closed;
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents != 0) serve(fds[i].fd, &closed);
    }
    for (int fd : closed) {
      std::erase_if(connections, [fd](const platform::UniqueFd& c) { return c.get() == fd; });
    }
  }
}

void FakeAgent::serve(int connection, std::vector<int>* closed) {
  channel::ReceiveResult received = channel::receivePacket(connection);
  if (received.status != 0 || received.peerGone) {
    closed->push_back(connection);
    return;
  }
  FakeRequest request;
  std::uint32_t replyEndpoint = 0;
  // Read before parseRequest takes the packet, so an error reply can still be addressed when
  // parsing fails.
  if (auto header = channel::readHeader(received.packet.bytes)) {
    request.id = header->id;
    request.size = header->size;
    replyEndpoint = header->reply;
  }
  agent::RequestResult parsed = agent::parseRequest(std::move(received.packet));
  request.parseStatus = parsed.status;
  if (parsed.request) {
    for (const auto& b : parsed.request->buffers)
      request.buffers.emplace_back(b.bytes.begin(), b.bytes.end());
    request.arguments = parsed.request->arguments;
  }
  {
    // Recorded before the handler runs, so the handler finds its own request in the list. The lock
    // is released by then, so it may call requests().
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }
  // Declared before the answer and the writer, so it counts the request as answered only after
  // their descriptors are closed.
  struct AnsweredMark {
    FakeAgent* agent;
    ~AnsweredMark() {
      {
        std::lock_guard<std::mutex> lock(agent->mutex_);
        ++agent->answered_;
      }
      agent->answeredChanged_.notify_all();
    }
  } answered{this};
  FakeAnswer answer = handler_(request);
  // A reply that could not be sent closes the connection, so the client sees the agent go rather
  // than wait for an answer that will never come.
  auto sent = [&](std::int32_t status) {
    if (status != 0) closed->push_back(connection);
  };
  // Replies go out on the connection itself: a copy of its descriptor closed only after the reply
  // was sent would still be open when the client, woken by the reply, counts its descriptors.
  switch (answer.kind) {
    case FakeAnswer::Kind::None:
      return;
    case FakeAnswer::Kind::Close:
      closed->push_back(connection);
      return;
    case FakeAnswer::Kind::Raw: {
      // Only the descriptor numbers are listed here; `answer` keeps ownership until serve returns.
      std::vector<int> files;
      for (const auto& f : answer.files) files.push_back(f.get());
      sent(channel::sendPacket(connection, answer.raw, files));
      return;
    }
    case FakeAnswer::Kind::Reply:
      break;
  }
  // A request that failed to parse has no routine to lay out a normal reply, so it gets the error
  // form with the parse status, unless the handler gave an error code of its own.
  if (!parsed.request || answer.reply.errorForm) {
    const std::vector<std::uint8_t> body = agent::encodeErrorReplyBody(
        answer.reply.errorForm ? answer.reply.returnCode : parsed.status);
    channel::OutgoingMessage message;
    // Added as unsigned, where overflow wraps round; in signed arithmetic it would be undefined.
    message.id =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(request.id) + agent::kReplyIdOffset);
    message.destination = replyEndpoint;
    message.body = body;
    sent(channel::sendMessage(connection, message));
    return;
  }
  for (const auto& b : answer.replyBuffers) answer.reply.buffers.emplace_back(b);
  const agent::RoutineLayout& routine = *parsed.request->routine;
  // Set by encodeReplyBody and needed by replyMessage, so the body has to be encoded first.
  bool carriesBuffers = false;
  const std::vector<std::uint8_t> body =
      agent::encodeReplyBody(routine, answer.reply, &carriesBuffers);
  sent(channel::sendMessage(connection, agent::replyMessage(routine, parsed.request->replyEndpoint,
                                                            answer.reply, body, carriesBuffers)));
}

// Reads only the first buffer. No buffers, unreadable data and a value that is not a dictionary
// all give an empty dictionary.
qb::plist::Dictionary requestDictionary(const FakeRequest& request) {
  if (request.buffers.empty()) return {};
  auto value = qb::plist::read(request.buffers[0]);
  if (!value || !value->asDictionary()) return {};
  return *value->asDictionary();
}

std::vector<std::uint8_t> binaryOf(const qb::plist::Dictionary& dictionary) {
  auto written = qb::plist::writeBinary(qb::plist::Value(dictionary));
  return written ? std::move(*written) : std::vector<std::uint8_t>();
}

// The walk itself holds a descriptor on the directory, which is counted too, so compare two counts
// instead of relying on one.
std::size_t openDescriptorCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

}  // namespace qb::testing
