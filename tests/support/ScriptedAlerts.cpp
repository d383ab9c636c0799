/*
 * Hands out scripted answers and secrets, first in, first out, to whatever code asks for them
 * while the object is installed. One mutex guards both queues and both request logs, so a test may
 * push and inspect from one thread while another asks.
 */
#include "support/ScriptedAlerts.h"

namespace qb::testing {

ScriptedAlerts::ScriptedAlerts(std::vector<int> answers)
    : answers_(answers.begin(), answers.end()), scope_(*this) {}

ScriptedAlerts::~ScriptedAlerts() = default;

void ScriptedAlerts::push(int answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(answer);
}

int ScriptedAlerts::ask(const qb::platform::alerts::AlertRequest& request) {
  std::lock_guard lock(mutex_);
  shown_.push_back(request);
  // The request is already logged by now, so shown() also lists alerts that found no answer. With
  // answers {1}, the first ask returns 1 and the second the cancelled response.
  if (answers_.empty()) return qb::platform::alerts::kAlertCancelledResponse;
  const int answer = answers_.front();
  answers_.pop_front();
  return answer;
}

std::vector<qb::platform::alerts::AlertRequest> ScriptedAlerts::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

void ScriptedAlerts::pushSecret(std::optional<std::string> secret) {
  std::lock_guard lock(mutex_);
  secrets_.push_back(std::move(secret));
}

std::optional<std::string> ScriptedAlerts::askSecret(
    const qb::platform::alerts::SecretRequest& request) {
  std::lock_guard lock(mutex_);
  secretsAsked_.push_back(request);
  if (secrets_.empty()) return std::nullopt;
  std::optional<std::string> secret = std::move(secrets_.front());
  secrets_.pop_front();
  return secret;
}

std::vector<qb::platform::alerts::SecretRequest> ScriptedAlerts::secretsAsked() const {
  std::lock_guard lock(mutex_);
  return secretsAsked_;
}

}  // namespace qb::testing
