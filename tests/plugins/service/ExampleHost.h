// A small management host for the plug-in service tests: it connects to a plug-in service, sends
// it the host's two calls, and answers the plug-in's host requests from a script. Used by the test
// binary itself and by the host programs the tests start.
#pragma once

#include <quorbis/foundation/Expected.h>
#include <quorbis/plugins/QBProfileDomainService.h>
#include <quorbis/plugins/ResultTransfer.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace qb::testing {

using qb::archive::Object;
using qb::archive::ObjectArray;
using qb::archive::ObjectDictionary;

class ExampleHost : public qb::plugins::ServiceExportedObject {
 public:
  enum class Answer {
    Normal,     // answers every host request
    Silent,     // keeps the reply and never answers
    DropReply,  // lets the reply go unanswered
    Exit,       // the host process ends on the spot, mid-request
    Forbidden,  // answers with a class the interface does not admit (a set)
  };

  /// Archives sent back for "hostGetProfiles".
  std::vector<Object> profileArchives;
  Answer answer = Answer::Normal;
  /// The host requests received, in order.
  std::vector<ObjectDictionary> hostRequests;

  static std::shared_ptr<ExampleHost> connect(std::string_view service,
                                              std::optional<JXError>* error) {
    auto connection = qb::plugins::ServiceConnection::connectToService(
        service, qb::plugins::ServiceLookup::Ordinary, error);
    if (!connection) {
      return nullptr;
    }
    auto host = std::make_shared<ExampleHost>();
    host->connection_ = connection;
    connection->setExportedInterface(qb::plugins::domainServiceHostInterface());
    connection->setExportedObject(host);
    connection->setRemoteInterface(qb::plugins::domainServiceInterface());
    connection->resume();
    return host;
  }

  ~ExampleHost() override = default;

  void close() {
    if (auto connection = connection_.lock()) {
      connection->invalidate();
    }
  }

  std::shared_ptr<qb::plugins::ServiceConnection> connection() const { return connection_.lock(); }

  Expected<ObjectDictionary, JXError> query(ObjectDictionary request) {
    return call(kQBQueryServiceCapabilitiesSelector, std::move(request));
  }
  Expected<ObjectDictionary, JXError> process(ObjectDictionary request) {
    return call(kQBProcessRequestSelector, std::move(request));
  }

  void handleServiceCall(const qb::plugins::ServiceMethod&, ObjectArray arguments,
                         qb::plugins::ServiceReply reply) override {
    const ObjectDictionary* request =
        arguments.empty() ? nullptr : arguments.front().asDictionary();
    hostRequests.push_back(request != nullptr ? *request : ObjectDictionary());
    switch (answer) {
      case Answer::Exit:
        ::_exit(0);
      case Answer::Silent:
        held_.push_back(std::move(reply));
        return;
      case Answer::DropReply:
        return;
      case Answer::Forbidden:
        reply(ObjectArray{Object(ObjectDictionary{
            {"__Success__", true}, {"ProfileArchives", qb::archive::ObjectSet{"a", "b"}}})});
        return;
      case Answer::Normal:
        break;
    }
    const ObjectDictionary& asked = hostRequests.back();
    const Object* command = asked.find("Command");
    const std::string name = command != nullptr && command->asString() ? *command->asString() : "";
    ObjectDictionary answerDictionary;
    if (name == "hostGetProfiles") {
      QB_SetKOVISuccess(answerDictionary, true, nullptr);
      answerDictionary.set("ProfileArchives", Object(ObjectArray(profileArchives)));
    } else if (name == "hostWriteSecureSettings") {
      const Object* domain = asked.find("Domain");
      if (domain != nullptr && domain->asString() && *domain->asString() == "refused") {
        const JXError refusal("ConfigProfilePluginDomain", -314);
        QB_SetKOVISuccess(answerDictionary, false, &refusal);
      } else {
        QB_SetKOVISuccess(answerDictionary, true, nullptr);
      }
    } else if (name == "hostPrivRequest") {
      QB_SetKOVISuccess(answerDictionary, true, nullptr);
      const Object* inner = asked.find("InnerRequest");
      answerDictionary.set("InnerResponse",
                           Object(ObjectDictionary{{"Echo", inner ? *inner : Object()}}));
    }
    reply(ObjectArray{Object(std::move(answerDictionary))});
  }

 private:
  Expected<ObjectDictionary, JXError> call(std::string_view selector, ObjectDictionary request) {
    auto connection = connection_.lock();
    if (!connection) {
      return Unexpected(
          JXError(std::string(kQBServiceConnectionErrorDomain), kQBServiceConnectionInvalid));
    }
    std::optional<ObjectDictionary> reply;
    std::optional<JXError> failure;
    connection->sendSynchronousMessage(
        selector, ObjectArray{Object(std::move(request))},
        [&](ObjectArray arguments) {
          const ObjectDictionary* dictionary =
              arguments.empty() ? nullptr : arguments.front().asDictionary();
          reply = dictionary != nullptr ? *dictionary : ObjectDictionary();
        },
        [&](const JXError& error) { failure = error; });
    if (reply) {
      return *reply;
    }
    return Unexpected(failure.value_or(JXError("none", 0)));
  }

  // The connection exports this host, so the host refers to it without owning it.
  std::weak_ptr<qb::plugins::ServiceConnection> connection_;
  std::vector<qb::plugins::ServiceReply> held_;
};

}  // namespace qb::testing
