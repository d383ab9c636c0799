// The inside of a service connection, shared by the files that make, drive and answer one.
#pragma once

#include <quorbis/plugins/ServiceConnection.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/connection/Frame.h"
#include "platform/connection/PeerIdentity.h"

namespace qb::plugins {

struct ServiceConnection::Impl {
  struct Pending {
    std::optional<qb::archive::ClassList> replyClasses;
    std::function<void(qb::archive::ObjectArray)> onReply;
    std::function<void(const JXError&)> onError;
  };

  platform::connection::PeerIdentity peer;
  platform::UniqueFd socket;
  ServiceInterface exportedInterface;
  ServiceInterface remoteInterface;
  bool hasRemoteInterface = false;
  std::shared_ptr<ServiceExportedObject> exportedObject;
  std::function<void()> invalidationHandler;
  std::chrono::milliseconds replyTimeout = ServiceConnection::kDefaultReplyTimeout;
  std::map<std::uint64_t, Pending> pending;
  std::uint64_t nextId = 1;
  bool resumed = false;
  bool valid = true;
  int depth = 0;
  mutable std::optional<qb::plist::Dictionary> entitlements;
  std::weak_ptr<ServiceConnection> self;
};

struct ServiceReply::State {
  std::weak_ptr<ServiceConnection> connection;
  std::uint64_t id = 0;
  bool answered = false;
};

namespace detail {

// Calls served inside one another while synchronous calls wait; deeper nesting is refused, so a
// peer that keeps calling back cannot grow our stack without bound.
inline constexpr int kMaxNestedCalls = 8;

// The pieces of a connection the dispatch needs; kept out of the public class.
class ConnectionAccess {
 public:
  /// A connection on `socket`, an end of a connected SOCK_SEQPACKET socket.
  static std::shared_ptr<ServiceConnection> makeConnection(platform::UniqueFd socket);
  /// Reads and handles one frame: a reply to a waiting call, or a call of the peer.
  static void handleReadable(ServiceConnection& connection);
  static void sendReply(ServiceConnection& connection, std::uint64_t id,
                        const qb::archive::ObjectArray* arguments,
                        platform::connection::ReplyFailure failure);
  /// Ends every waiting call with the error of `code`, then invalidates the connection.
  static void fail(ServiceConnection& connection, std::int64_t code, std::string_view description);
};

JXError connectionError(std::int64_t code, std::string_view description);
JXError errorForFailure(platform::connection::ReplyFailure failure);
/// The arguments of `encoded`, each decoded with the classes admitted for it; none when one
/// does not decode, holds a class not admitted, or the counts differ.
std::optional<qb::archive::ObjectArray> decodeArguments(
    const std::vector<qb::plist::Data>& encoded,
    const std::vector<qb::archive::ClassList>& classes);
std::optional<std::vector<qb::plist::Data>> encodeArguments(
    const qb::archive::ObjectArray& arguments);

}  // namespace detail
}  // namespace qb::plugins
