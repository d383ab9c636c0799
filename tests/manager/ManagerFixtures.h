// Small profiles, a scripted store and a temporary root for the profile manager's tests.
#pragma once

#include <gtest/gtest.h>

#include <quorbis/manager/QBProfileManager.h>
#include <quorbis/profile/QBProfile.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/AgentRoutines.h"
#include "support/FakeAgent.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace qb::manager::testing {

using qb::plist::Array;
using qb::plist::Dictionary;
using qb::plist::Value;

/// A valid profile document whose payloads have the given types ("" leaves a payload untyped).
inline Dictionary profileDocument(std::string_view identifier, std::string_view uuid,
                                  const std::vector<std::string>& payloadTypes = {
                                      "com.example.setting"}) {
  Array payloads;
  int n = 0;
  for (const std::string& type : payloadTypes) {
    Dictionary payload{{"PayloadUUID", Value(std::string(uuid) + "-P" + std::to_string(n++))},
                       {"PayloadIdentifier", Value(std::string(identifier) + ".p")}};
    if (!type.empty()) payload.set("PayloadType", Value(type));
    payloads.push_back(Value(std::move(payload)));
  }
  return Dictionary{{"PayloadIdentifier", Value(std::string(identifier))},
                    {"PayloadUUID", Value(std::string(uuid))},
                    {"PayloadType", Value("Configuration")},
                    {"PayloadVersion", Value(1)},
                    {"PayloadContent", Value(std::move(payloads))}};
}

inline std::shared_ptr<QBProfile> makeProfile(std::string_view identifier, std::string_view uuid,
                                              const std::vector<std::string>& payloadTypes = {
                                                  "com.example.setting"}) {
  Dictionary document = profileDocument(identifier, uuid, payloadTypes);
  auto profile = QBProfile::initWithConfigurationProfileDictionary(&document);
  EXPECT_NE(profile, nullptr);
  return profile;
}

/// A store record as the agent hands it back: the profile's dictionary and its owner.
inline Value storeRecord(std::string_view identifier, std::string_view uuid,
                         std::string_view userGUID) {
  Dictionary record = makeProfile(identifier, uuid)->configurationProfileDictionary();
  record.set("assignedUserGUID", Value(std::string(userGUID)));
  return Value(std::move(record));
}

inline std::vector<std::string> uuidsOf(const QBProfileSet& profiles) {
  std::vector<std::string> uuids;
  for (const auto& profile : profiles) uuids.push_back(profile->profileUUID().value_or("?"));
  return uuids;
}

/// A temporary file-system root with a scripted agent in it. Store commands are answered by
/// `onStore` (command, request dictionary) → (reply dictionary, agent status); every other
/// request gets status 0.
class ScriptedStore : public ::testing::Test {
 protected:
  using StoreHandler =
      std::function<std::pair<Dictionary, std::int32_t>(std::int32_t command, const Dictionary&)>;

  void SetUp() override { agent::resetAgentPortCachesForTesting(); }
  void TearDown() override {
    agent_.reset();
    agent::resetAgentPortCachesForTesting();
  }

  void startAgent(StoreHandler onStore) {
    startAgentThatMayLeave(
        [onStore](std::int32_t command,
                  const Dictionary& request) -> std::optional<std::pair<Dictionary, std::int32_t>> {
          return onStore(command, request);
        });
  }
  /// As `startAgent`, for a handler that may also answer nothing: the agent then closes the
  /// connection without replying, as one that dies in the middle of the command does.
  using LeavingStoreHandler = std::function<std::optional<std::pair<Dictionary, std::int32_t>>(
      std::int32_t command, const Dictionary&)>;
  void startAgentThatMayLeave(LeavingStoreHandler onStore) {
    agent_.reset();
    agent::resetAgentPortCachesForTesting();
    agent_ = std::make_unique<qb::testing::FakeAgent>(
        [onStore](const qb::testing::FakeRequest& request) {
          const agent::RoutineLayout* layout = agent::routineLayout(request.id);
          if (request.id == agent::kRoutinePersistentStoreCmd) {
            auto answer = onStore(request.integer(0), qb::testing::requestDictionary(request));
            if (!answer) return qb::testing::FakeAnswer::close();
            return qb::testing::FakeAnswer::buffers(
                std::vector<std::vector<std::uint8_t>>(layout->replyBuffers,
                                                       qb::testing::binaryOf(answer->first)),
                answer->second);
          }
          if (layout->replyForm == agent::ReplyForm::None) return qb::testing::FakeAnswer::none();
          return qb::testing::FakeAnswer::values(0);
        });
  }
  /// An agent whose listings return `records` for every store command.
  void startAgentListing(Array records) {
    startAgent([records](std::int32_t, const Dictionary&) {
      return std::pair{Dictionary{{"profilesarray", Value(records)}}, 0};
    });
  }

  /// The store commands the agent received, with their request dictionaries.
  std::vector<std::pair<std::int32_t, Dictionary>> storeRequests() const {
    std::vector<std::pair<std::int32_t, Dictionary>> out;
    for (const auto& request : agent_->requests()) {
      if (request.id == agent::kRoutinePersistentStoreCmd) {
        out.emplace_back(request.integer(0), qb::testing::requestDictionary(request));
      }
    }
    return out;
  }

  qb::testing::TempRoot root_;
  std::unique_ptr<qb::testing::FakeAgent> agent_;
  std::shared_ptr<QBProfileManager> manager_ = QBProfileManager::sharedProfileManager();
};

}  // namespace qb::manager::testing
