// quorbis-agentd for the manager's tests, with a policy service that answers from a file: the
// library in a test asks its own scripted policy service, and the agent, a process of its own,
// must be able to give the same answer when it checks the caller's rights itself. The answer is
// the first word of "<root>/policy-answer" ("granted", "canceled"; anything else, or no file, is
// a refusal), read at every check. Built for the tests only, never installed.
#include <cstring>
#include <fstream>
#include <string>

#include "agentd/ServerMain.h"
#include "platform/authorization/AuthorizationBackend.h"
#include "platform/base/ScopedOverride.h"

namespace {

using qb::platform::PolicyAnswer;

class FilePolicy final : public qb::platform::AuthorizationBackend {
 public:
  explicit FilePolicy(std::string path) : path_(std::move(path)) {}
  PolicyAnswer check(const qb::platform::AuthorizationSubject&, std::string_view,
                     qb::platform::Interaction) override {
    std::ifstream in(path_);
    std::string word;
    in >> word;
    if (word == "granted") return PolicyAnswer::Granted;
    if (word == "canceled") return PolicyAnswer::Canceled;
    return PolicyAnswer::Denied;
  }

 private:
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  qb::agentd::AgentOptions options;
  options.foreground = true;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--root") == 0) options.root = argv[i + 1];
  }
  if (options.root.empty()) return qb::agentd::kExitUsage;
  FilePolicy policy(options.root + "/policy-answer");
  qb::platform::ScopedOverride<qb::platform::AuthorizationBackend> scoped(policy);
  return qb::agentd::runAgent(options);
}
