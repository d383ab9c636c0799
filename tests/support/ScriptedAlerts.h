// A scripted alert service for tests: it answers alerts from a list, in order, and keeps every
// alert it was shown.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/alerts/AlertService.h"
#include "platform/base/ScopedOverride.h"

namespace qb::testing {

class ScriptedAlerts final : public qb::platform::alerts::AlertService {
 public:
  /// Installs itself as the alert service for its lifetime.
  explicit ScriptedAlerts(std::vector<int> answers = {});
  ~ScriptedAlerts() override;

  /// Answers still to give; once they run out every alert is answered "cancelled" (3).
  void push(int answer);
  int ask(const qb::platform::alerts::AlertRequest& request) override;
  std::vector<qb::platform::alerts::AlertRequest> shown() const;

  /// Secrets to answer with, in order; once they run out every request is cancelled (nothing).
  void pushSecret(std::optional<std::string> secret);
  std::optional<std::string> askSecret(const qb::platform::alerts::SecretRequest& request) override;
  std::vector<qb::platform::alerts::SecretRequest> secretsAsked() const;

 private:
  mutable std::mutex mutex_;
  std::deque<int> answers_;
  std::vector<qb::platform::alerts::AlertRequest> shown_;
  std::deque<std::optional<std::string>> secrets_;
  std::vector<qb::platform::alerts::SecretRequest> secretsAsked_;
  qb::platform::ScopedOverride<qb::platform::alerts::AlertService> scope_;
};

}  // namespace qb::testing
