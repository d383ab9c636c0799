// What the installation and removal tests share: payload plug-ins whose answers each test
// scripts, and a temporary root with the real agent and a private system bus in it.
#pragma once

#include <gtest/gtest.h>

#include <quorbis/manager/QBProfileManager.h>
#include <quorbis/profile/QBProfile.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentRoutines.h"
#include "manager/AgentForTests.h"
#include "agent/StoreCommands.h"
#include "manager/actions/ActionsFixtures.h"
#include "manager/actions/PostInstallActions.h"
#include "platform/base/ScopedOverride.h"
#include "platform/trace/Trace.h"
#include "plugins/tools/ToolsInterface.h"
#include "support/TempRoot.h"

namespace qb::manager::testing {

using qb::plist::Array;
using qb::plist::Dictionary;
using qb::plist::Value;
using qb::tools::ErrorSlot;
using qb::tools::InfoSlot;
using qb::tools::ProfilePtr;

/// A profile document with the given payloads (each a full payload dictionary; a missing
/// "PayloadIdentifier" is filled in) and extra top-level keys.
inline std::shared_ptr<QBProfile> profileWith(std::string_view identifier, std::string_view uuid,
                                              std::vector<Dictionary> payloads,
                                              Dictionary extra = {}) {
  Array content;
  for (Dictionary& payload : payloads) {
    if (!payload.contains("PayloadIdentifier")) {
      payload.set("PayloadIdentifier", Value(std::string(identifier) + ".payload"));
    }
    content.push_back(Value(std::move(payload)));
  }
  Dictionary document{{"PayloadIdentifier", Value(std::string(identifier))},
                      {"PayloadUUID", Value(std::string(uuid))},
                      {"PayloadType", Value("Configuration")},
                      {"PayloadVersion", Value(1)},
                      {"PayloadDisplayName", Value("Example")},
                      {"PayloadContent", Value(std::move(content))}};
  for (const auto& entry : extra) document.set(entry.key, entry.value);
  auto profile = QBProfile::initWithConfigurationProfileDictionary(&document);
  EXPECT_NE(profile, nullptr);
  return profile;
}

inline Dictionary payload(std::string_view type, std::string_view uuid, Dictionary settings = {}) {
  settings.set("PayloadType", Value(std::string(type)));
  settings.set("PayloadUUID", Value(std::string(uuid)));
  return settings;
}

/// One call the tools interface received.
struct PluginCall {
  std::string op;  ///< "validate", "install" or "remove"
  std::string profileUUID;
  std::string userGUID;
  std::vector<std::string> payloadUUIDs;  ///< remove: the UUIDs asked for
  std::string existingUUID;               ///< install: the replaced profile's UUID, or ""
};

// GCC's flow analysis, depending on what a test file inlines here, can take the moved plug-in
// info for uninitialised: a false positive of moving variants.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
/// The info of plug-ins that handled `count` payloads, with `actions` when given.
inline Dictionary handledInfo(std::size_t count, std::optional<Dictionary> actions = {}) {
  Array handled;
  for (std::size_t i = 0; i < count; ++i) handled.push_back(Value("com.example.domain"));
  Dictionary info{{"QBPluginsInfo_DomainsHandledByPlugin", Value(std::move(handled))}};
  if (actions) info.set("QBPlugInsInfo_Actions", Value(std::move(*actions)));
  return info;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

inline std::size_t payloadCountOf(const QBProfile& profile) {
  return profile.configurationItems() ? profile.configurationItems()->size() : 0;
}

/// The tools interface of the process while it lives: validation, installation and removal answer
/// as the members say (by default: accept, handle every payload, remove everything), and every call
/// is recorded.
class ScriptedPlugins {
 public:
  using Validate = std::function<bool(const ProfilePtr&, std::uint32_t* flags, ErrorSlot)>;
  using Install = std::function<bool(ProfilePtr&, const ProfilePtr& existing, InfoSlot, ErrorSlot)>;
  using Remove =
      std::function<bool(const std::vector<std::string>&, ProfilePtr&, InfoSlot, ErrorSlot)>;

  ScriptedPlugins() {
    ops_.principal = this;
    ops_.callPlugInsToValidateProfile = [](void* self, const ProfilePtr& profile,
                                           std::string_view guid, std::uint32_t* flags,
                                           ErrorSlot error) {
      auto* me = static_cast<ScriptedPlugins*>(self);
      me->calls_.push_back({"validate", uuidOf(profile), std::string(guid), {}, ""});
      return me->validate(profile, flags, error);
    };
    ops_.callPlugInsToInstallProfile = [](void* self, ProfilePtr& profile, std::string_view guid,
                                          const ProfilePtr& existing, InfoSlot info,
                                          ErrorSlot error) {
      auto* me = static_cast<ScriptedPlugins*>(self);
      me->calls_.push_back({"install", uuidOf(profile), std::string(guid), {}, uuidOf(existing)});
      return me->install(profile, existing, info, error);
    };
    ops_.callPlugInsToRemovePayloadsWithUUIDs =
        [](void* self, const std::vector<std::string>& uuids, ProfilePtr& profile,
           std::string_view guid, InfoSlot info, ErrorSlot error) {
          auto* me = static_cast<ScriptedPlugins*>(self);
          me->calls_.push_back({"remove", uuidOf(profile), std::string(guid), uuids, ""});
          return me->remove(uuids, profile, info, error);
        };
  }
  ScriptedPlugins(const ScriptedPlugins&) = delete;
  ScriptedPlugins& operator=(const ScriptedPlugins&) = delete;

  Validate validate = [](const ProfilePtr&, std::uint32_t*, ErrorSlot) { return true; };
  Install install = [](ProfilePtr& profile, const ProfilePtr&, InfoSlot info, ErrorSlot) {
    if (info != nullptr) *info = handledInfo(payloadCountOf(*profile));
    return true;
  };
  Remove remove = [](const std::vector<std::string>&, ProfilePtr&, InfoSlot, ErrorSlot) {
    return true;
  };

  const std::vector<PluginCall>& calls() const { return calls_; }
  std::vector<PluginCall> callsOf(std::string_view op) const {
    std::vector<PluginCall> out;
    for (const PluginCall& call : calls_) {
      if (call.op == op) out.push_back(call);
    }
    return out;
  }
  void clear() { calls_.clear(); }

 private:
  static std::string uuidOf(const ProfilePtr& profile) {
    return profile != nullptr ? profile->profileUUID().value_or("") : "";
  }

  std::vector<PluginCall> calls_;
  qb::tools::ToolsOps ops_;
  qb::tools::ToolsInterface tools_{&ops_};
  qb::platform::ScopedOverride<const qb::tools::ToolsInterface> scoped_{tools_};
};

/// quorbis-agentd on a temporary root (short, so that its socket path fits), with a private
/// system bus that both the agent and the library post on, an observer of what is posted, the
/// activity notifier recorded, and the process's trace events captured.
class AgentAndBus : public ::testing::Test {
 protected:
  static constexpr const char* kDidChange = "QBInstalledProfilesDidChangeNotification";
  static constexpr const char* kPreferencesChanged = "QBProfilePreferencesChangedNotification";
  static constexpr const char* kScreenLockChanged = "QBProfileScreenLockChangedNotification";

  void SetUp() override {
    agent::resetAgentPortCachesForTesting();

    bus_ = std::make_unique<actions::testing::RecordingBus>(
        root_, std::vector<std::string>{kDidChange, kPreferencesChanged, kScreenLockChanged});
    ASSERT_TRUE(bus_->ready()) << bus_->error();

    // Started after the bus address is exported, so that its notifications go there too.
    // The agent asks a policy service scripted by `setAgentPolicy` (a refusal until then).
    ASSERT_NO_FATAL_FAILURE(
        qb::testing::startAgentForTests(root_, pid_, QUORBIS_SCRIPTED_POLICY_AGENTD_PATH));
    setMarrowActivityNotifier(
        [this](const MarrowActivity& activity) { activities_.push_back(activity); });
  }

  /// What the agent's policy service answers from now on when the agent checks a caller's right:
  /// "granted", "canceled" or "denied".
  void setAgentPolicy(std::string_view answer) {
    std::ofstream(root_ / "policy-answer", std::ios::trunc) << answer << "\n";
  }

  void TearDown() override {
    setMarrowActivityNotifier(nullptr);
    stopAgent();
    bus_.reset();
    agent::resetAgentPortCachesForTesting();
  }

  void stopAgent() {
    qb::testing::stopAgentForTests(pid_);
    agent::resetAgentPortCachesForTesting();
  }

  /// Every profile in the store, the device's and every user's.
  static std::vector<std::shared_ptr<QBProfile>> stored() {
    return MIG_ProfilesForAllUsersAsQBProfile(true);
  }
  static std::vector<std::shared_ptr<QBProfile>> stored(std::string_view identifier,
                                                        std::string_view guid) {
    return MIG_ProfilesFromIdentifierAsQBProfile(identifier, guid);
  }

  /// The notifications posted since the last call.
  std::vector<platform::notify::Notification> posted() { return bus_->posted(); }
  /// The "ProfileAction" of each change notification among `notes`, in order.
  static std::vector<std::string> changeActions(
      const std::vector<platform::notify::Notification>& notes) {
    std::vector<std::string> actions;
    for (const auto& note : notes) {
      if (note.name != kDidChange) continue;
      const std::string* action = note.userInfo.getString("ProfileAction");
      actions.push_back(action != nullptr ? *action : "?");
    }
    return actions;
  }
  /// Preferences-changed notifications split by who posted them: the agent after recomposing
  /// (no "ProfileAction"), or the library when the plug-ins handled everything.
  static int countPreferencesChanged(const std::vector<platform::notify::Notification>& notes,
                                     bool byLibrary) {
    int count = 0;
    for (const auto& note : notes) {
      if (note.name == kPreferencesChanged &&
          note.userInfo.contains("ProfileAction") == byLibrary) {
        ++count;
      }
    }
    return count;
  }

  qb::testing::TempRoot root_{"qbi"};
  std::unique_ptr<actions::testing::RecordingBus> bus_;
  pid_t pid_ = -1;
  std::vector<MarrowActivity> activities_;
  platform::TraceCapture trace_;
  std::shared_ptr<QBProfileManager> manager_ = QBProfileManager::sharedProfileManager();
};

}  // namespace qb::manager::testing
