/*
 * Decides whether the calling user should be reminded to enroll the device, then posts a
 * notification and, if wanted and possible, shows an alert. The arguments are handled first
 * because --root changes the process root that later path lookups depend on. Only the notification
 * determines whether a reminder counts as delivered; the alert is an extra.
 */
#include "enrollagent/EnrollAgent.h"

#include <quorbis/enrollment/ActivationRecord.h>

#include <algorithm>
#include <optional>

#include "enrollment/CloudConfigProtocol.h"
#include "foundation/log/Log.h"
#include "platform/alerts/AlertService.h"
#include "platform/base/ProcessContext.h"
#include "platform/directory/UserDirectory.h"
#include "platform/sessions/LoginSessions.h"

namespace qb::enrollagent {

const char* const kUsage =
    "usage: quorbis-enrollagent [--root DIR] [--no-alert]\n"
    "\n"
    "Reminds the user who runs it to enroll this computer in remote management, while the\n"
    "device's activation record asks for it and the user is one who should be asked (an\n"
    "administrator, before the enrollment is installed or skipped): posts the reminder\n"
    "notification on the system bus and, in a graphical session, shows an alert. Started at\n"
    "login by the user unit com.zorvane.KestrinAgent.enrollagent.service.\n"
    "\n"
    "  --root DIR    resolve every path under DIR (default /)\n"
    "  --no-alert    post the notification only\n"
    "  --help        show this text\n"
    "\n"
    "Exit status: 0 reminded, or nothing to remind of; 1 the reminder could not be posted\n"
    "(logged); 2 usage.\n";

namespace {

// Sessions are matched by user name, so the uid is first turned into a short name. A failed
// directory lookup, an unknown uid and an unavailable session list all count as no graphical
// session, which merely drops the alert.
bool hasGraphicalSession(uid_t uid) {
  auto user = platform::userDirectory().userWithUID(uid, platform::DirectoryScope::Search);
  // The outer value is missing when the lookup failed, the inner one when there is no such user.
  if (!user.has_value() || !user->has_value()) return false;
  const auto sessions = platform::sessions::graphicalLoginSessions();
  if (!sessions) return false;
  return std::any_of(sessions->begin(), sessions->end(),
                     [&](const auto& session) { return session.userName == (*user)->shortName; });
}

}  // namespace

int runEnrollAgent(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err) {
  bool showAlert = true;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "--help") {
      std::fputs(kUsage, out);
      return kExitDone;
    } else if (a == "--no-alert") {
      showAlert = false;
    } else if (a == "--root" && i + 1 < arguments.size() && arguments[i + 1].starts_with('/')) {
      platform::ProcessContext::process().setRoot(arguments[++i]);
    } else {
      std::fputs(kUsage, err);
      return kExitUsage;
    }
  }

  const uid_t uid = platform::ProcessContext::process().caller().effectiveUid;
  if (!CloudConfig_ShouldEnroll(uid)) {
    logMessage(LogLevel::Debug, "enrollment reminder: nothing to remind user %u of",
               static_cast<unsigned>(uid));
    return kExitDone;
  }
  // Posted ahead of the alert, and the result is kept for the exit status.
  const bool posted = enrollment::postEnrollmentReminder();
  // With --no-alert the test stops at the first operand, so neither the directory nor the session
  // list is consulted.
  if (showAlert && hasGraphicalSession(uid)) {
    platform::alerts::AlertRequest request;
    request.header = kAlertHeader;
    request.message = kAlertMessage;
    request.defaultButton = kAlertButton;
    (void)platform::alerts::alertService().ask(request);
  }
  return posted ? kExitDone : kExitNotPosted;
}

}  // namespace qb::enrollagent
