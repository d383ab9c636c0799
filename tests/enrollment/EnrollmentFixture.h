// A sandbox root with the real agent, a recording job control, captured usage metrics, trace
// events and log, and a cloud-configuration daemon played by the test itself.
#pragma once

#include <gtest/gtest.h>

#include <quorbis/foundation/StorePaths.h>
#include <quorbis/plugins/ServiceConnection.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../manager/AgentForTests.h"
#include "enrollment/CloudConfigProtocol.h"
#include "platform/base/FileSystemRoot.h"
#include "platform/base/ScopedOverride.h"
#include "platform/jobs/JobControl.h"
#include "platform/log/SystemLog.h"
#include "platform/log/UsageMetrics.h"
#include "platform/trace/Trace.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace qb::testing {

/// Records what the enrollment job is asked, and answers with success.
class RecordingJobControl final : public platform::jobs::JobControl {
 public:
  bool setJobEnabled(std::string_view label, bool enabled) override {
    // Switches and tool runs share one list, so tests can check their order across both kinds.
    // Enabling label "x" is recorded as "enable-job x".
    calls.push_back(std::string(enabled ? "enable-job " : "disable-job ") + std::string(label));
    return true;
  }
  Expected<int, int> runControlTool(const std::vector<std::string>& arguments) override {
    // The arguments are joined with blanks, so {"remove", "-w", "x"} becomes "tool remove -w x".
    // An argument that itself contains a blank can't be told apart from two.
    std::string line = "tool";
    for (const auto& argument : arguments) line += " " + argument;
    calls.push_back(line);
    return 0;
  }
  std::vector<std::string> calls;
};

/// The cloud-configuration daemon's fetch, answered by `answer` with the reply dictionary.
class ScriptedCloudConfigDaemon final : public plugins::ServiceListenerDelegate,
                                        public plugins::ServiceExportedObject {
 public:
  using Answer = std::function<archive::ObjectDictionary()>;
  explicit ScriptedCloudConfigDaemon(Answer answer) : answer_(std::move(answer)) {}

  // The interface and the object are set before `resume`, so that no call can arrive on a
  // connection that has nothing to answer it. The connection is kept in `connections_` so that
  // `stop` can invalidate it later.
  bool listenerShouldAcceptNewConnection(
      plugins::ServiceListener&, const std::shared_ptr<plugins::ServiceConnection>& c) override {
    c->setExportedInterface(plugins::ServiceInterface({plugins::ServiceMethod{
        std::string(enrollment::kFetchConfigurationSelector), {},
        enrollment::fetchReplyClasses()}}));
    c->setExportedObject(self_.lock());
    c->resume();
    connections_.push_back(c);
    return true;
  }
  // The method is not looked at because the interface above exports just one. `answer_` runs anew
  // for each call, so a test can change its reply between fetches.
  void handleServiceCall(const plugins::ServiceMethod&, archive::ObjectArray,
                         plugins::ServiceReply reply) override {
    ++fetches;
    reply(archive::ObjectArray{archive::Object(answer_())});
  }

  // Creation goes through here because the object needs a pointer to itself: `self_` is filled
  // after `make_shared` and before the listener can accept anyone. If no listener can be had, the
  // test is marked as failed but an object is still returned, and `stop` copes with its null
  // listener.
  static std::shared_ptr<ScriptedCloudConfigDaemon> start(Answer answer) {
    auto daemon = std::make_shared<ScriptedCloudConfigDaemon>(std::move(answer));
    daemon->self_ = daemon;
    std::optional<JXError> error;
    daemon->listener_ =
        plugins::ServiceListener::listenerForService(enrollment::kCloudConfigurationServiceName,
                                                     &error);
    EXPECT_NE(daemon->listener_, nullptr) << (error ? error->localizedDescription() : "");
    if (daemon->listener_) {
      daemon->listener_->setDelegate(daemon);
      daemon->listener_->resume();
    }
    return daemon;
  }
  // May be called twice: after the first call the list is empty and the listener is null, so a
  // second call does nothing.
  void stop() {
    for (auto& c : connections_) c->invalidate();
    connections_.clear();
    if (listener_) listener_->invalidate();
    listener_.reset();
  }

  // Counts the calls received, including any whose answer is an empty dictionary.
  int fetches = 0;

 private:
  Answer answer_;
  // Weak, so that the object does not keep itself alive; it is locked when a connection needs a
  // shared pointer to export.
  std::weak_ptr<ScriptedCloudConfigDaemon> self_;
  std::shared_ptr<plugins::ServiceListener> listener_;
  std::vector<std::shared_ptr<plugins::ServiceConnection>> connections_;
};

// Builds the reply for a successful fetch: the success key set to true, and the record under the
// configuration key, converted from its property-list form.
inline archive::ObjectDictionary recordReply(const plist::Dictionary& record) {
  archive::ObjectDictionary reply;
  reply.set(enrollment::kReplySuccessKey, archive::Object(true));
  reply.set(enrollment::kReplyConfigurationKey,
            archive::Object::fromPlist(plist::Value(record)));
  return reply;
}

class EnrollmentTest : public ::testing::Test {
 protected:
  // The flag and cache files live in this directory, and `setFlag` relies on it being there. A
  // derived fixture that overrides `SetUp` has to call this one first.
  void SetUp() override {
    std::filesystem::create_directories(root_ / "var/db/Quorbis/Settings");
  }
  // The scripted daemon is stopped before the agent, while the agent it registered with is still
  // running. The cached ports are reset last, so that the next test does not use ports of an agent
  // that has ended.
  void TearDown() override {
    if (daemon_) daemon_->stop();
    stopAgentForTests(agent_);
    agent::resetAgentPortCachesForTesting();
  }
  // A fatal failure inside ends only this helper; the calling test goes on unless it checks for
  // the failure itself.
  void startAgent() { ASSERT_NO_FATAL_FAILURE(startAgentForTests(root_.path(), agent_)); }
  void startDaemon(ScriptedCloudConfigDaemon::Answer answer) {
    daemon_ = ScriptedCloudConfigDaemon::start(std::move(answer));
  }

  std::filesystem::path settingsFile(const std::string& systemPath) const {
    return platform::underRoot(systemPath);
  }
  // A flag is a file whose presence alone counts; `setFlag` creates it empty.
  bool flag(const std::string& systemPath) const {
    return std::filesystem::exists(settingsFile(systemPath));
  }
  void setFlag(const std::string& systemPath) const { writeFile(settingsFile(systemPath), ""); }

  // Declared first and so destroyed last, after the members that may still refer to the sandbox.
  TempRoot root_{"qbe"};
  pid_t agent_ = -1;
  std::shared_ptr<ScriptedCloudConfigDaemon> daemon_;
  RecordingJobControl jobs_;
  // Each scope must follow the object it installs: members are destroyed in reverse order, so the
  // override is withdrawn before the object behind it goes away.
  platform::ScopedOverride<platform::jobs::JobControl> jobsScope_{jobs_};
  platform::UsageMetricsCapture metrics_;
  platform::ScopedOverride<platform::UsageMetricsSink> metricsScope_{metrics_};
  platform::TraceCapture trace_;
  platform::LogCapture log_;
};

}  // namespace qb::testing
