// What the tests of the post-install actions share: small profiles, a temporary root with the
// message bundles, a private system bus, and an observer that records what was posted on it.
#pragma once

#include <gtest/gtest.h>
#include <quorbis/profile/QBProfile.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/FileSystemRoot.h"
#include "platform/notify/NotificationCenter.h"
#include "support/MessageBundles.h"
#include "support/PrivateSystemBus.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace qb::manager::actions::testing {

using qb::plist::Array;
using qb::plist::Dictionary;
using qb::plist::Value;

/// A profile with one payload per entry of `payloads` (each a full payload dictionary).
inline std::shared_ptr<QBProfile> makeProfile(std::string_view uuid,
                                              std::vector<Dictionary> payloads,
                                              Dictionary extra = {}) {
  Array content;
  int n = 0;
  for (Dictionary& payload : payloads) {
    if (!payload.contains("PayloadUUID")) {
      payload.set("PayloadUUID", Value(std::string(uuid) + "-P" + std::to_string(n++)));
    }
    if (!payload.contains("PayloadIdentifier"))
      payload.set("PayloadIdentifier", Value("com.example.p"));
    content.push_back(Value(std::move(payload)));
  }
  Dictionary document{{"PayloadIdentifier", Value("com.example.profile")},
                      {"PayloadUUID", Value(std::string(uuid))},
                      {"PayloadType", Value("Configuration")},
                      {"PayloadVersion", Value(1)},
                      {"PayloadDisplayName", Value("Example")},
                      {"PayloadOrganization", Value("Example Org")},
                      {"PayloadContent", Value(std::move(content))}};
  for (const auto& entry : extra) document.set(entry.key, entry.value);
  auto profile = QBProfile::initWithConfigurationProfileDictionary(&document);
  EXPECT_NE(profile, nullptr);
  return profile;
}

inline Dictionary payload(std::string_view type, Dictionary settings = {}) {
  settings.set("PayloadType", Value(std::string(type)));
  return settings;
}

/// A temporary file-system root holding the message bundles, in US English.
class ActionsRoot {
 public:
  ActionsRoot() {
    qb::testing::installMessageBundles(root_.path());
    messages_ = std::make_unique<qb::testing::ScopedMessageEnvironment>("en_US.UTF-8");
  }
  const std::filesystem::path& path() const { return root_.path(); }

 private:
  qb::testing::TempRoot root_;
  std::unique_ptr<qb::testing::ScopedMessageEnvironment> messages_;
};

/// The private bus, exported for the library to find, with an observer of `names`.
class RecordingBus {
 public:
  RecordingBus(const std::filesystem::path& root, const std::vector<std::string>& names) {
    bus_ = std::make_unique<qb::testing::PrivateSystemBus>(root);
    if (!bus_->running()) return;
    bus_->exportAddress();
    auto center = qb::platform::notify::NotificationCenter::openSystemBus();
    if (!center) return;
    observer_ = std::move(*center);
    for (const std::string& name : names) {
      (void)observer_->addObserver(name, [this](const auto& n) { seen_.push_back(n); });
    }
    (void)observer_->addObserver(kSentinel, [this](const auto&) { sentinelSeen_ = true; });
  }
  bool ready() const { return observer_ != nullptr; }
  std::string error() const { return bus_->error(); }

  /// Everything posted so far: a sentinel is posted last on a connection of its own, and once it
  /// has come back every earlier post has too.
  std::vector<qb::platform::notify::Notification> posted() {
    sentinelSeen_ = false;
    auto poster = qb::platform::notify::NotificationCenter::openSystemBus();
    EXPECT_TRUE(poster);
    if (!poster) return seen_;
    EXPECT_TRUE((*poster)->post(kSentinel, {}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!sentinelSeen_ && std::chrono::steady_clock::now() < deadline) {
      if (!observer_->wait(std::chrono::milliseconds(100))) break;
    }
    EXPECT_TRUE(sentinelSeen_);
    return std::exchange(seen_, {});
  }
  std::vector<std::string> postedNames() {
    std::vector<std::string> names;
    for (const auto& n : posted()) names.push_back(n.name);
    return names;
  }

 private:
  static constexpr const char* kSentinel = "org.quorbis.test.Sentinel";
  std::unique_ptr<qb::testing::PrivateSystemBus> bus_;
  std::unique_ptr<qb::platform::notify::NotificationCenter> observer_;
  std::vector<qb::platform::notify::Notification> seen_;
  bool sentinelSeen_ = false;
};

}  // namespace qb::manager::actions::testing
