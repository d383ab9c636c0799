#include "platform/alerts/AlertService.h"

#include <sys/stat.h>
#include <unistd.h>

#include <quorbis/foundation/ProcessSpawn.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "platform/base/ProcessContext.h"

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

// What a dialog program needs of the caller's environment to reach the display and speak its
// language; nothing else is passed on.
std::vector<std::string> dialogEnvironment() {
  std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  for (std::string& entry : qb::process::environmentEntries(
           {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE",
            "DBUS_SESSION_BUS_ADDRESS", "HOME", "LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES"})) {
    environment.push_back(std::move(entry));
  }
  return environment;
}

Finished runAndWait(const std::vector<std::string>& arguments) {
  Finished finished;
  // The dialog's chatter on stderr is not the caller's; stdin is nothing.
  qb::process::SpawnOptions options;
  options.program = arguments.front();
  options.arguments.assign(arguments.begin() + 1, arguments.end());
  options.environment = dialogEnvironment();
  auto ran = qb::process::runCapturingOutput(std::move(options), kMaxPrinted);
  if (ran) {
    finished.status = ran->exitStatus;
    finished.printed = std::move(ran->output);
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

  std::optional<std::string> askSecret(const SecretRequest& request) override {
    Finished finished = runAndWait(secretEntryArguments(program_, kind_, request));
    if (finished.status != 0) return std::nullopt;
    // Only the one line the entry prints is the secret; the trailing newline is not part of it.
    std::string secret = finished.printed;
    if (!secret.empty() && secret.back() == '\n') secret.pop_back();
    std::fill(finished.printed.begin(), finished.printed.end(), '\0');
    return secret;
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
  std::optional<std::string> askSecret(const SecretRequest& request) override {
    if (auto service = dialogService()) return service->askSecret(request);
    return std::nullopt;
  }

  int ask(const AlertRequest& request) override {
    if (auto service = dialogService()) return service->ask(request);
    return kAlertCancelledResponse;
  }

 private:
  static std::optional<DialogProgramAlertService> dialogService() {
    if (!hasDisplay()) return std::nullopt;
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
        return std::optional<DialogProgramAlertService>(std::in_place, candidate.path,
                                                        candidate.kind);
      }
    }
    return std::nullopt;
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

std::vector<std::string> secretEntryArguments(const std::string& program, DialogProgramKind kind,
                                              const SecretRequest& request) {
  if (kind == DialogProgramKind::Zenity) {
    return {program, "--entry", "--hide-text", "--no-markup", "--title=" + request.header,
            "--text=" + request.prompt};
  }
  return {program, "--title", request.header, "--password", request.prompt};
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
