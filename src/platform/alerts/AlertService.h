// Modal alerts that ask the user to choose one of up to three buttons.
//
// Who asks is pluggable: tests install a scripted service; on a desktop the machine's service runs
// a dialog program (zenity, else kdialog) on the caller's display; with no display or no dialog
// program there is no way to ask, and every alert is answered "cancelled".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qb::platform::alerts {

/// The answers: which button was chosen, or none.
inline constexpr int kAlertDefaultResponse = 0;
inline constexpr int kAlertAlternateResponse = 1;
inline constexpr int kAlertOtherResponse = 2;
inline constexpr int kAlertCancelledResponse = 3;

struct AlertRequest {
  std::string header;
  std::optional<std::string> message;
  std::string defaultButton;
  std::optional<std::string> alternateButton;
  std::optional<std::string> otherButton;
  /// A real path (already under the file-system root) of an icon to show; left out when no file
  /// is there.
  std::optional<std::string> iconPath;

  bool operator==(const AlertRequest&) const = default;
};

/// A request for a secret (a passphrase), typed into an entry that does not show it.
struct SecretRequest {
  std::string header;
  std::string prompt;

  bool operator==(const SecretRequest&) const = default;
};

class AlertService {
 public:
  virtual ~AlertService() = default;
  /// Shows the alert and blocks until it is answered; no time limit. The answer is one of the
  /// four responses above (anything else is read as cancelled by the callers).
  virtual int ask(const AlertRequest& request) = 0;
  /// Asks for a secret in a secure entry and blocks until it is answered: the text typed, or
  /// nothing when the user cancelled or nobody can be asked (the default).
  virtual std::optional<std::string> askSecret(const SecretRequest& /*request*/) {
    return std::nullopt;
  }
};

/// The dialog programs the machine's service knows how to drive.
enum class DialogProgramKind { Zenity, Kdialog };

/// A service that runs `program` (an absolute path) as a dialog program of `kind` for each alert.
/// The texts travel as separate arguments, never through a shell, and markup is switched off
/// where the program has it, so no text can change what runs or how it is shown.
std::unique_ptr<AlertService> makeDialogProgramAlertService(std::string program,
                                                            DialogProgramKind kind);
/// A service that answers every alert "cancelled" without showing anything.
std::unique_ptr<AlertService> makeUnavailableAlertService();

/// The arguments (program name first) that `makeDialogProgramAlertService` runs for `request`.
std::vector<std::string> dialogProgramArguments(const std::string& program, DialogProgramKind kind,
                                                const AlertRequest& request);
/// The arguments that ask for a secret with a dialog program of `kind`.
std::vector<std::string> secretEntryArguments(const std::string& program, DialogProgramKind kind,
                                              const SecretRequest& request);

/// Reads a dialog program's way of ending (exit status, or -1 for a signal or a failed start, and
/// what it printed) as one of the four responses.
int dialogProgramResponse(DialogProgramKind kind, const AlertRequest& request, int exitStatus,
                          const std::string& printed);

/// The service in use: the one installed in the process context (a test's
/// `ScopedOverride<AlertService>`), else the machine's, chosen once per call from what is there
/// now (a display in DISPLAY or WAYLAND_DISPLAY, and an installed dialog program).
AlertService& alertService();

}  // namespace qb::platform::alerts
