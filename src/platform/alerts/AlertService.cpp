#include "platform/alerts/AlertService.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/base/ProcessContext.h"
#include "platform/base/UniqueFd.h"

extern char** environ;

namespace qb::platform::alerts {
namespace {

// What a dialog program prints is at most a button title; anything longer is not an answer.
constexpr std::size_t kMaxPrinted = 4096;

class UnavailableAlertService final : public AlertService {
 public:
  int ask(const AlertRequest&) override { return kAlertCancelledResponse; }
};

struct Finished {
  int status = -1;  // exit status, or -1 when it did not start or ended by a signal
  std::string printed;
};

Finished runAndWait(const std::vector<std::string>& arguments) {
  Finished finished;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return finished;
  }
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);

  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) {
    return finished;
  }
  // The dialog's chatter on stderr is not the caller's; stdin is nothing.
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, arguments.front().c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  writeEnd.reset();
  if (spawned != 0) {
    return finished;
  }

  std::array<char, 512> buffer{};
  for (;;) {
    const ssize_t n = ::read(readEnd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (finished.printed.size() < kMaxPrinted) {
      finished.printed.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  int status = 0;
  pid_t waited = -1;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited == pid && WIFEXITED(status)) {
    finished.status = WEXITSTATUS(status);
  }
  return finished;
}

bool isRegularFile(const char* path) {
  struct stat info {};
  return ::stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

class DialogProgramAlertService final : public AlertService {
 public:
  DialogProgramAlertService(std::string program, DialogProgramKind kind)
      : program_(std::move(program)), kind_(kind) {}

  int ask(const AlertRequest& original) override {
    // A missing icon would only make the program complain; the alert is shown without it.
    AlertRequest request = original;
    if (request.iconPath && !isRegularFile(request.iconPath->c_str())) request.iconPath.reset();
    const Finished finished = runAndWait(dialogProgramArguments(program_, kind_, request));
    return dialogProgramResponse(kind_, request, finished.status, finished.printed);
  }

 private:
  std::string program_;
  DialogProgramKind kind_;
};

bool isExecutableFile(const char* path) { return isRegularFile(path) && ::access(path, X_OK) == 0; }

bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

// The machine's service decides at every alert, so that a display that comes or goes between two
// alerts is seen. The programs are looked for in fixed system folders, not along PATH: a
// privileged caller must not run whatever a writable PATH entry offers.
class MachineAlertService final : public AlertService {
 public:
  int ask(const AlertRequest& request) override {
    if (!hasDisplay()) return kAlertCancelledResponse;
    static constexpr struct {
      const char* path;
      DialogProgramKind kind;
    } kPrograms[] = {
        {"/usr/bin/zenity", DialogProgramKind::Zenity},
        {"/usr/local/bin/zenity", DialogProgramKind::Zenity},
        {"/usr/bin/kdialog", DialogProgramKind::Kdialog},
        {"/usr/local/bin/kdialog", DialogProgramKind::Kdialog},
    };
    for (const auto& candidate : kPrograms) {
      if (isExecutableFile(candidate.path)) {
        DialogProgramAlertService service(candidate.path, candidate.kind);
        return service.ask(request);
      }
    }
    return kAlertCancelledResponse;
  }
};

std::string withoutTrailingNewline(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

std::vector<std::string> dialogProgramArguments(const std::string& program, DialogProgramKind kind,
                                                const AlertRequest& request) {
  const std::string& text = request.message ? *request.message : request.header;
  std::vector<std::string> args{program};
  if (kind == DialogProgramKind::Zenity) {
    const bool twoChoices = request.alternateButton || request.otherButton;
    args.push_back(twoChoices ? "--question" : "--warning");
    args.push_back("--no-markup");
    args.push_back("--title=" + request.header);
    args.push_back("--text=" + text);
    args.push_back("--ok-label=" + request.defaultButton);
    if (request.alternateButton) {
      args.push_back("--cancel-label=" + *request.alternateButton);
      if (request.otherButton) args.push_back("--extra-button=" + *request.otherButton);
    } else if (request.otherButton) {
      args.push_back("--cancel-label=" + *request.otherButton);
    }
    if (request.iconPath) args.push_back("--window-icon=" + *request.iconPath);
    return args;
  }
  args.push_back("--title");
  args.push_back(request.header);
  if (request.alternateButton && request.otherButton) {
    args.insert(args.end(),
                {"--warningyesnocancel", text, "--yes-label", request.defaultButton, "--no-label",
                 *request.alternateButton, "--cancel-label", *request.otherButton});
  } else if (request.alternateButton || request.otherButton) {
    args.insert(args.end(),
                {"--warningyesno", text, "--yes-label", request.defaultButton, "--no-label",
                 request.alternateButton ? *request.alternateButton : *request.otherButton});
  } else {
    args.insert(args.end(), {"--sorry", text});
  }
  if (request.iconPath) args.insert(args.end(), {"--icon", *request.iconPath});
  return args;
}

int dialogProgramResponse(DialogProgramKind kind, const AlertRequest& request, int exitStatus,
                          const std::string& printed) {
  if (exitStatus == 0) return kAlertDefaultResponse;
  if (exitStatus < 0) return kAlertCancelledResponse;
  // The second button answers "alternate" when there is one, else it stands for "other".
  const int secondButton = request.alternateButton ? kAlertAlternateResponse
                           : request.otherButton   ? kAlertOtherResponse
                                                   : kAlertCancelledResponse;
  if (kind == DialogProgramKind::Zenity) {
    if (exitStatus != 1) return kAlertCancelledResponse;  // 5 is a timeout, others are failures
    // The extra button is reported by its title on stdout; closing the window cannot be told
    // apart from the second button and counts as it.
    if (request.alternateButton && request.otherButton &&
        withoutTrailingNewline(printed) == *request.otherButton) {
      return kAlertOtherResponse;
    }
    return secondButton;
  }
  if (exitStatus == 1) return secondButton;
  if (exitStatus == 2 && request.alternateButton && request.otherButton) {
    return kAlertOtherResponse;
  }
  return kAlertCancelledResponse;
}

std::unique_ptr<AlertService> makeDialogProgramAlertService(std::string program,
                                                            DialogProgramKind kind) {
  return std::make_unique<DialogProgramAlertService>(std::move(program), kind);
}

std::unique_ptr<AlertService> makeUnavailableAlertService() {
  return std::make_unique<UnavailableAlertService>();
}

AlertService& alertService() {
  return ProcessContext::process().service<AlertService>(
      [] { return std::make_unique<MachineAlertService>(); });
}

}  // namespace qb::platform::alerts
