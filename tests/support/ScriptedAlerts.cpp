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
  if (answers_.empty()) return qb::platform::alerts::kAlertCancelledResponse;
  const int answer = answers_.front();
  answers_.pop_front();
  return answer;
}

std::vector<qb::platform::alerts::AlertRequest> ScriptedAlerts::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

}  // namespace qb::testing
