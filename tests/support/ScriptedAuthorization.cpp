/*
 * Answers policy checks from a queue and, once that is empty, with one fallback answer, logging
 * the right and the subject as it goes. A single mutex covers script, counters and logs, so checks
 * may come from other threads than the test's.
 */
#include "support/ScriptedAuthorization.h"

namespace qb::testing {

void ScriptedAuthorizationBackend::script(std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  // Replaces what was left of an earlier script; the counters and logs carry on.
  script_.assign(answers.begin(), answers.end());
}

void ScriptedAuthorizationBackend::setFallback(Answer answer) {
  std::lock_guard lock(mutex_);
  fallback_ = answer;
}

qb::platform::PolicyAnswer ScriptedAuthorizationBackend::check(
    const qb::platform::AuthorizationSubject& subject, std::string_view right,
    qb::platform::Interaction interaction) {
  std::lock_guard lock(mutex_);
  ++checks_;
  // Counted from the interaction alone, so a check that ends up denied still adds a prompt.
  if (interaction == qb::platform::Interaction::Allowed) ++prompts_;
  rights_.emplace_back(right);
  subjects_.push_back(subject);
  if (script_.empty()) return fallback_;
  const Answer answer = script_.front();
  script_.pop_front();
  return answer;
}

int ScriptedAuthorizationBackend::checks() const {
  std::lock_guard lock(mutex_);
  return checks_;
}

int ScriptedAuthorizationBackend::prompts() const {
  std::lock_guard lock(mutex_);
  return prompts_;
}

std::vector<std::string> ScriptedAuthorizationBackend::rightsAsked() const {
  std::lock_guard lock(mutex_);
  return rights_;
}

std::vector<qb::platform::AuthorizationSubject> ScriptedAuthorizationBackend::subjects() const {
  std::lock_guard lock(mutex_);
  return subjects_;
}

}  // namespace qb::testing
