// A policy service that answers from a script, for tests of anything that asks for rights. It
// counts every check and every check that would have shown a dialog (interaction allowed).
#pragma once

#include "platform/authorization/AuthorizationBackend.h"

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace qb::testing {

class ScriptedAuthorizationBackend final : public qb::platform::AuthorizationBackend {
 public:
  using Answer = qb::platform::PolicyAnswer;

  /// Answers the next checks in order; once the script is used up, `fallback` answers.
  void script(std::vector<Answer> answers);
  void setFallback(Answer answer);

  qb::platform::PolicyAnswer check(const qb::platform::AuthorizationSubject& subject,
                                   std::string_view right,
                                   qb::platform::Interaction interaction) override;

  int checks() const;
  /// Checks made with interaction allowed: the dialogs a real service could have shown.
  int prompts() const;
  std::vector<std::string> rightsAsked() const;
  std::vector<qb::platform::AuthorizationSubject> subjects() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Answer> script_;
  Answer fallback_ = Answer::Denied;
  int checks_ = 0;
  int prompts_ = 0;
  std::vector<std::string> rights_;
  std::vector<qb::platform::AuthorizationSubject> subjects_;
};

}  // namespace qb::testing
