/// \file The client of the cloud-configuration daemon: one fetch of the activation record per
/// client, answered on the thread that serves the connection's event loop.
#pragma once

#include <quorbis/foundation/Export.h>
#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/PlistValue.h>

#include <functional>
#include <memory>
#include <optional>

namespace qb::plugins {
class ServiceConnection;
}

class QB_EXPORT JXOrrinConfiguration : public std::enable_shared_from_this<JXOrrinConfiguration> {
 public:
  /// (success, configuration or none, error or none).
  using Completion = std::function<void(bool, std::optional<qb::plist::Dictionary>,
                                        std::optional<JXError>)>;

  /// A client with its connection to the daemon resumed (none when the daemon cannot be found;
  /// the fetch then fails with `connectionError`).
  static std::shared_ptr<JXOrrinConfiguration> init();
  ~JXOrrinConfiguration();
  JXOrrinConfiguration(const JXOrrinConfiguration&) = delete;
  JXOrrinConfiguration& operator=(const JXOrrinConfiguration&) = delete;

  /// "JXCloudConfigurationErrorDomain" 34002, "CLOUD_CONFIG_KOVI_FAILURE".
  static JXError connectionError();
  /// Ends a running fetch with `error`: the completion (if still held) is called once.
  void fetchDidFailWithError(const JXError& error);
  /// Starts the fetch; `completion` is called exactly once, on the connection's event loop.
  void fetchConfigurationWithCompletionBlock(Completion completion);

  const Completion& callback() const { return callback_; }
  void setCallback(Completion callback) { callback_ = std::move(callback); }
  const std::shared_ptr<qb::plugins::ServiceConnection>& connection() const { return connection_; }
  void setConnection(std::shared_ptr<qb::plugins::ServiceConnection> connection);
  bool isFetching() const { return fetching_; }
  void setFetching(bool fetching) { fetching_ = fetching; }

 private:
  JXOrrinConfiguration() = default;
  void dropConnection();

  bool fetching_ = false;
  Completion callback_;
  std::shared_ptr<qb::plugins::ServiceConnection> connection_;
};
