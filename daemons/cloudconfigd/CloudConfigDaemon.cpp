/*
 * Answers two named services from one event loop: the first returns the device's activation record
 * in its reply, the second replies true straight away and leaves the outcome of the lookup behind
 * as a hint flag. One Service object stands behind each listener, and its fetch_ value picks the
 * interface, the access check and the handler. Both routes read the settings and look the record
 * up afresh on each call, so no record is held between calls. The process root is set before any
 * of this, because the lookup resolves its file paths under it.
 */
#include "CloudConfigDaemon.h"

#include <quorbis/foundation/StorePaths.h>
#include <quorbis/plugins/ServiceConnection.h>
#include <signal.h>

#include <memory>
#include <vector>

#include "RecordSource.h"
#include "agent/StoreCommands.h"
#include "enrollment/CloudConfigProtocol.h"
#include "foundation/log/Log.h"
#include "platform/base/ProcessContext.h"

namespace qb::cloudconfigd {

namespace {

using archive::Object;
using archive::ObjectArray;
using archive::ObjectDictionary;

const archive::ClassList& booleanClasses() {
  static const archive::ClassList classes = {&archive::ObjectClass::number()};
  return classes;
}

// Keeps three outcomes apart: a filled record gives success with a configuration, an empty one
// gives success without the configuration key, and a failure gives no success plus the error.
ObjectDictionary fetchReply() {
  ObjectDictionary reply;
  auto settings = readSettings();
  // A settings error is carried over into the record's own result, so the single else branch below
  // reports both kinds of failure.
  auto record = settings ? lookUpRecord(*settings)
                         : Expected<plist::Dictionary, JXError>(Unexpected(settings.error()));
  if (record) {
    reply.set(enrollment::kReplySuccessKey, Object(true));
    if (!record->empty()) {
      reply.set(enrollment::kReplyConfigurationKey, Object::fromPlist(plist::Value(*record)));
    }
  } else {
    logMessage(LogLevel::Error, "quorbis-cloudconfigd: no record: %s",
               record.error().localizedDescription().c_str());
    reply.set(enrollment::kReplySuccessKey, Object(false));
    reply.set(enrollment::kReplyErrorKey, Object(record.error()));
  }
  return reply;
}

// The enrollment service's side of the hand-over: it answers at once, then looks the record up
// and leaves the answer in the hint flags. A failed lookup sets no flag, so the asker keeps
// waiting and asks again later.
void handOver() {
  auto settings = readSettings();
  if (!settings) return;
  auto record = lookUpRecord(*settings);
  if (!record) return;
  // An empty record is a successful lookup, so it selects the no-record flag; exactly one of the
  // two is set per successful call.
  MIG_CloudConfigSetFlag(record->empty() ? QB_CloudConfigNoActivationRecordHintFlagFileLocation()
                                         : QB_CloudConfigHasActivationRecordHintFlagFileLocation());
}

// Must be owned by a shared_ptr, as runDaemon does with make_shared, because each accepted
// connection is handed shared_from_this().
class Service final : public plugins::ServiceListenerDelegate,
                      public plugins::ServiceExportedObject,
                      public std::enable_shared_from_this<Service> {
 public:
  explicit Service(bool fetch) : fetch_(fetch) {}

  bool listenerShouldAcceptNewConnection(
      plugins::ServiceListener&, const std::shared_ptr<plugins::ServiceConnection>& c) override {
    // The record is the organisation's: only the super-user reads it.
    if (fetch_ && c->effectiveUserIdentifier() != 0) return false;
    c->setExportedInterface(
        fetch_ ? plugins::ServiceInterface({plugins::ServiceMethod{
                     std::string(enrollment::kFetchConfigurationSelector), {},
                     enrollment::fetchReplyClasses()}})
               : plugins::ServiceInterface({plugins::ServiceMethod{
                     std::string(enrollment::kHandOverSelector), {}, booleanClasses()}}));
    c->setExportedObject(shared_from_this());
    std::weak_ptr<Service> weak = weak_from_this();
    std::weak_ptr<plugins::ServiceConnection> connection = c;
    // The weak captures keep the handler from holding the service or the connection alive. If the
    // connection is already gone, lock() gives null and forget() matches no entry.
    c->setInvalidationHandler([weak, connection] {
      if (auto self = weak.lock()) self->forget(connection.lock().get());
    });
    connections_.push_back(c);
    // Resumed last, when the interface, the object and the handler are set and connections_ holds
    // a reference.
    c->resume();
    return true;
  }

  void handleServiceCall(const plugins::ServiceMethod&, ObjectArray,
                         plugins::ServiceReply reply) override {
    if (fetch_) {
      reply(ObjectArray{Object(fetchReply())});
    } else {
      // Replying first spares the caller the wait for the lookup, which may involve a network
      // request.
      reply(ObjectArray{Object(true)});
      handOver();
    }
  }

 private:
  void forget(const plugins::ServiceConnection* gone) {
    std::erase_if(connections_, [gone](const auto& c) { return c.get() == gone; });
  }

  bool fetch_;
  std::vector<std::shared_ptr<plugins::ServiceConnection>> connections_;
};

void stop(int) { plugins::stopEventLoop(); }

}  // namespace

int runDaemon(const DaemonOptions& options) {
  platform::ProcessContext::process().setRoot(options.root);
  // Zero-initialised, so SA_RESTART is not set and a blocking call that a signal interrupts can
  // return early instead of being restarted.
  struct sigaction action {};
  action.sa_handler = stop;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  std::vector<std::shared_ptr<plugins::ServiceListener>> listeners;
  // The flag in each pair becomes the fetch_ of that listener's Service.
  for (const auto& [name, fetch] : {std::pair{enrollment::kCloudConfigurationServiceName, true},
                                    std::pair{enrollment::kEnrollServiceName, false}}) {
    std::optional<JXError> error;
    auto listener = plugins::ServiceListener::listenerForService(name, &error);
    if (listener == nullptr) {
      logMessage(LogLevel::Error, "quorbis-cloudconfigd: cannot serve %s: %s",
                 std::string(name).c_str(),
                 error ? error->localizedDescription().c_str() : "unknown");
      // The daemon serves both names or neither: if the second cannot be listened on, the listener
      // already made is released with the vector.
      return 1;
    }
    listener->setDelegate(std::make_shared<Service>(fetch));
    listener->resume();
    listeners.push_back(std::move(listener));
  }
  plugins::runEventLoop();
  for (auto& listener : listeners) listener->invalidate();
  return 0;
}

}  // namespace qb::cloudconfigd
