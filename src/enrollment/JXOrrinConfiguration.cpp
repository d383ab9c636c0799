/*
 * Client side of the cloud-configuration fetch: it connects to the daemon, sends one message and
 * gives the answer to a completion. A fetch can end by a reply, a message error or an invalidated
 * connection. Shared state, `fetching_` and `callback_`, makes sure that the first of these to
 * arrive delivers the result and the later ones find nothing to do. The connection is dropped once
 * a fetch ends, so another fetch needs a new client or a new connection.
 */
#include <quorbis/enrollment/JXOrrinConfiguration.h>

#include <quorbis/foundation/ValueTruth.h>
#include <quorbis/plugins/ServiceConnection.h>

#include "enrollment/CloudConfigProtocol.h"
#include "foundation/log/Log.h"

using qb::archive::Object;
using qb::archive::ObjectArray;
using qb::plugins::ServiceConnection;

namespace qb::enrollment {

// Built on the first call and kept for the life of the process, so the reference stays good. The
// entries are addresses of the shared class objects, which is how the list is compared.
const archive::ClassList& fetchReplyClasses() {
  static const archive::ClassList classes = {
      &archive::ObjectClass::dictionary(), &archive::ObjectClass::array(),
      &archive::ObjectClass::string(),     &archive::ObjectClass::number(),
      &archive::ObjectClass::data(),       &archive::ObjectClass::date(),
      &archive::ObjectClass::null(),       &archive::ObjectClass::error()};
  return classes;
}

namespace {

// The daemon bounds its own work (network time included) well below this, so a reply that does
// not come within it means the daemon is stuck, and the fetch ends with a connection error.
constexpr std::chrono::seconds kFetchReplyTimeout{150};

// Declares the one method with an empty argument list and limits its reply to the classes above.
plugins::ServiceInterface fetchInterface() {
  return plugins::ServiceInterface(
      {plugins::ServiceMethod{std::string(kFetchConfigurationSelector), {}, fetchReplyClasses()}});
}

}  // namespace
}  // namespace qb::enrollment

using namespace qb::enrollment;

// Returns a client even when no connection could be made; the first fetch then reports the
// connection error through its completion.
std::shared_ptr<JXOrrinConfiguration> JXOrrinConfiguration::init() {
  std::shared_ptr<JXOrrinConfiguration> self(new JXOrrinConfiguration());
  std::optional<JXError> error;
  auto connection = ServiceConnection::connectToService(kCloudConfigurationServiceName,
                                                        qb::plugins::ServiceLookup::Privileged,
                                                        &error);
  qb::logMessage(qb::LogLevel::Debug, "JXCloudConfiguration establishing connection to %s",
                 std::string(kCloudConfigurationServiceName).c_str());
  if (connection != nullptr) {
    // Interface, timeout and handler are all in place before resume() starts the connection, so no
    // message or interruption can meet it half set up.
    connection->setRemoteInterface(fetchInterface());
    connection->setReplyTimeout(kFetchReplyTimeout);
    // Interruption and invalidation both end a running fetch; a weak reference, as the connection
    // lives inside the client.
    std::weak_ptr<JXOrrinConfiguration> weak = self;
    connection->setInvalidationHandler([weak] {
      // The isFetching() test keeps the drop after a finished fetch from being reported as a
      // failure.
      if (auto client = weak.lock(); client && client->isFetching()) {
        client->fetchDidFailWithError(connectionError());
      }
    });
    connection->resume();
    self->connection_ = std::move(connection);
  }
  qb::logMessage(qb::LogLevel::Debug, "JXCloudConfiguration init success");
  return self;
}

// By now no shared owner is left, so the weak reference in the handler cannot be locked and the
// invalidation does not reach back into this object.
JXOrrinConfiguration::~JXOrrinConfiguration() {
  if (connection_ != nullptr) connection_->invalidate();
}

JXError JXOrrinConfiguration::connectionError() {
  return JXError::JXErrorWithDomain(kCloudConfigErrorDomain, 34002,
                                    JXErrorArray("CLOUD_CONFIG_KOVI_FAILURE"), "JXFatalError");
}

void JXOrrinConfiguration::setConnection(std::shared_ptr<ServiceConnection> connection) {
  connection_ = std::move(connection);
}

void JXOrrinConfiguration::dropConnection() {
  // Moved out first: invalidating runs the invalidation handler, which looks at this client.
  auto connection = std::move(connection_);
  connection_.reset();
  if (connection != nullptr) connection->invalidate();
}

// The flag is cleared and the callback moved out before anything is called, so the invalidation
// caused by dropConnection() sees no running fetch and the completion runs just once.
void JXOrrinConfiguration::fetchDidFailWithError(const JXError& error) {
  qb::logMessage(qb::LogLevel::Failure, "JXCloudConfiguration fetchDidFailWithError = %s",
                 error.localizedDescription().c_str());
  fetching_ = false;
  if (callback_) {
    Completion callback = std::move(callback_);
    callback_ = nullptr;
    callback(false, std::nullopt, error);
  }
  dropConnection();
}

// Without a connection the completion is called before this function returns; otherwise it runs
// when the reply or an error arrives. A call during a running fetch returns before `callback_` is
// touched, so the first caller's completion stays in place.
void JXOrrinConfiguration::fetchConfigurationWithCompletionBlock(Completion completion) {
  if (connection_ == nullptr || fetching_) {
    if (connection_ == nullptr) {
      qb::logMessage(qb::LogLevel::Failure,
                     "JXCloudConfiguration.fetchConfigurationWithCompletionBlock no connection");
      callback_ = std::move(completion);
      fetchDidFailWithError(connectionError());
    }
    return;
  }
  callback_ = std::move(completion);
  fetching_ = true;
  std::weak_ptr<JXOrrinConfiguration> weak = weak_from_this();
  connection_->sendMessage(
      kFetchConfigurationSelector, ObjectArray{},
      [weak](ObjectArray arguments) {
        auto self = weak.lock();
        if (!self) return;
        qb::logMessage(qb::LogLevel::Debug,
                       "JXCloudConfiguration.fetchConfigurationWithCompletionBlock call through");
        bool success = false;
        std::optional<qb::plist::Dictionary> configuration;
        std::optional<JXError> error;
        // An empty or misshapen reply is not a connection error: the completion gets false, no
        // configuration and no error.
        const auto* reply = arguments.empty() ? nullptr : arguments.front().asDictionary();
        if (reply != nullptr) {
          success = qb::plist::isTrueOrNonZero(reply->find(kReplySuccessKey));
          if (const Object* value = reply->find(kReplyConfigurationKey)) {
            // A configuration that is not a property-list dictionary is treated as absent, without
            // changing the success value.
            if (auto plist = value->toPlist(); plist && plist->asDictionary()) {
              configuration = *plist->asDictionary();
            }
          }
          if (const Object* value = reply->find(kReplyErrorKey); value && value->asError()) {
            error = *value->asError();
          }
        }
        // The state is reset before the callback, and the connection dropped after it, so the
        // invalidation handler does not report a second result.
        self->fetching_ = false;
        Completion callback = std::move(self->callback_);
        self->callback_ = nullptr;
        if (callback) callback(success, std::move(configuration), std::move(error));
        self->dropConnection();
      },
      [weak](const JXError& error) {
        auto self = weak.lock();
        // If the invalidation handler has already ended this fetch, there is nothing left to
        // report.
        if (!self || !self->fetching_) return;
        qb::logMessage(qb::LogLevel::Failure,
                       "JXCloudConfiguration.fetchConfigurationWithCompletionBlock "
                       "remoteObjectProxyWithErrorHandler failed");
        self->fetchDidFailWithError(error);
      });
}
