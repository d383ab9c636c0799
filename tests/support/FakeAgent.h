// A scripted management agent for tests: it listens at a registry name under the current
// file-system root and answers every request with what the test's handler chooses, well-formed
// replies, chosen bytes and files, or nothing at all (closing the connection).
#pragma once

#include <quorbis/foundation/PlistValue.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/AgentProtocol.h"
#include "platform/base/UniqueFd.h"

namespace qb::testing {

/// A request as the agent saw it.
struct FakeRequest {
  std::int32_t id = 0;
  std::uint32_t size = 0;        ///< the header's size field
  std::int32_t parseStatus = 0;  ///< 0 when parseRequest accepted it
  std::vector<std::vector<std::uint8_t>> buffers;
  std::vector<agent::ParsedArgument> arguments;

  std::int32_t integer(std::size_t i) const;
  std::string string(std::size_t i) const;
};

struct FakeAnswer {
  enum class Kind { Reply, Raw, Close, None };
  Kind kind = Kind::Reply;
  agent::ReplyContent reply;  ///< for Reply (buffers: see `replyBuffers`)
  std::vector<std::vector<std::uint8_t>> replyBuffers;
  std::vector<std::uint8_t> raw;          ///< for Raw
  std::vector<platform::UniqueFd> files;  ///< passed along with Raw

  /// A scalar reply with status values (return code 0).
  static FakeAnswer values(std::int32_t first, std::int32_t second = 0);
  /// A buffer reply.
  static FakeAnswer buffers(std::vector<std::vector<std::uint8_t>> buffers, std::int32_t status);
  /// The error form with `code`.
  static FakeAnswer error(std::int32_t code);
  static FakeAnswer rawBytes(std::vector<std::uint8_t> bytes,
                             std::vector<platform::UniqueFd> files = {});
  static FakeAnswer close();
  static FakeAnswer none();
};

class FakeAgent {
 public:
  using Handler = std::function<FakeAnswer(const FakeRequest&)>;

  /// Listens on `name` in the system namespace (`uid` < 0) or the user namespace of `uid`.
  explicit FakeAgent(Handler handler, std::string_view name = agent::kAgentServiceName,
                     long uid = -1);
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  const std::string& path() const { return path_; }
  std::vector<FakeRequest> requests() const;
  std::size_t requestCount() const;
  /// Stops serving: the listener and every connection are closed, the socket file removed.
  void stop();

 private:
  void run();
  // Answers on `connection` itself, never on a copy of it, so that no descriptor of the agent
  // outlives the answer the client already holds.
  void serve(agent::AgentConnection& connection, std::vector<int>* closed);

  Handler handler_;
  std::string path_;
  platform::UniqueFd listener_;
  platform::UniqueFd wake_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<FakeRequest> requests_;
  bool stopped_ = false;
};

/// The request dictionary of a store command the agent received (buffer 0), or an empty one.
qb::plist::Dictionary requestDictionary(const FakeRequest& request);
/// `dictionary` in binary form.
std::vector<std::uint8_t> binaryOf(const qb::plist::Dictionary& dictionary);
/// The number of descriptors this process holds.
std::size_t openDescriptorCount();

}  // namespace qb::testing
