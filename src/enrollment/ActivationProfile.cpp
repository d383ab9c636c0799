/*
 * Fetches the activation profile by asking the agent through MIG_CloudConfiguration, for root
 * callers only. The agent's status decides how its reply is read: as the profile, as a prompt for
 * credentials, or not at all. A non-empty profile without an error also sets the record-obtained
 * flag. Timing metrics and a trace event close each call that got as far as the agent.
 */
#include <quorbis/enrollment/ActivationProfile.h>
#include <quorbis/enrollment/ActivationRecord.h>
#include <quorbis/foundation/StorePaths.h>

#include <chrono>
#include <string>

#include "agent/StoreCommands.h"
#include "foundation/log/Log.h"
#include "platform/base/ProcessContext.h"
#include "platform/log/UsageMetrics.h"
#include "platform/trace/Trace.h"

using qb::LogLevel;
using qb::logMessage;
using qb::plist::Dictionary;

namespace {

constexpr std::uint32_t kTraceGetActivationProfileStart = 0x21081030;
constexpr std::uint32_t kTraceGetActivationProfileEnd = 0x21081034;
constexpr std::int32_t kStatusNeedsCredentials = 401;

// Strips blanks and line ends from both sides: " \r\nSign in\n" has its first kept character at 3
// and its last at 9, which gives the 7 characters of "Sign in". Text made only of whitespace
// becomes empty, which the caller takes as no prompt.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

// outData may be null and is written only when the status is 0, so after any other outcome it
// still holds what the caller put there.
std::optional<JXError> QBGetActivationProfile(const Dictionary& configuration,
                                              const Dictionary* authentication,
                                              std::optional<qb::plist::Data>* outData) {
  qb::platform::traceEvent(kTraceGetActivationProfileStart, 0);
  auto& context = qb::platform::ProcessContext::process();
  if (!context.caller().isSuperUser()) {
    logMessage(LogLevel::Failure, "QBGetActivationProfile must be made as root");
    return JXError("ConfigProfilePluginDomain", -54);
  }
  const auto start = context.clock().now();
  // Stands in for absent authentication, so the agent call gets an empty dictionary instead of a
  // null pointer.
  const Dictionary noAuthentication;
  std::optional<qb::plist::Data> reply;
  std::optional<JXError> agentError;
  const std::int32_t status =
      MIG_CloudConfiguration(&configuration, authentication ? authentication : &noAuthentication,
                             &reply, &agentError);
  const double elapsed =
      std::chrono::duration<double>(context.clock().now() - start).count();

  std::optional<JXError> error;
  if (status == 0) {
    logMessage(LogLevel::Error, "CloudConfig: Get activation profile OK returning after %.2f secs",
               elapsed);
    if (outData != nullptr) *outData = reply;
    // A status of 0 can still come with an error from the agent, and that error is what the caller
    // gets.
    error = agentError;
  } else if (status == kStatusNeedsCredentials) {
    // The prompt is the server's text; it is shown to the user, never logged.
    const std::string prompt = reply ? trimmed(reply->view()) : std::string();
    // A usable prompt takes precedence over the agent's error and travels under "Prompt". Without
    // one, the agent's error is returned, or a bare 401 if there is none.
    if (!prompt.empty()) {
      Dictionary info;
      info.set("Prompt", prompt);
      error = JXError("ConfigProfilePluginDomain", kStatusNeedsCredentials, std::move(info));
    } else {
      error = agentError.value_or(JXError("ConfigProfilePluginDomain", kStatusNeedsCredentials));
    }
    logMessage(LogLevel::Error,
               "CloudConfig: Get activation profile returning 401 user prompt error after %.2f "
               "secs",
               elapsed);
  } else {
    logMessage(LogLevel::Error, "CloudConfig: Get activation profile returning error after %.2f secs",
               elapsed);
    // The agent's own error says more than the status, so the status is used only when no error
    // came along.
    error = agentError.value_or(JXError("ConfigProfilePluginDomain", status));
  }

  // An error with code 0 counts as no error here. A status of 0 with an empty reply goes to the
  // other branch and is logged with Error = 0 and Datasize = 0, and the flag stays untouched.
  if (status == 0 && reply && !reply->empty() && (!error || error->code() == 0)) {
    MIG_CloudConfigSetFlag(QB_CloudConfigRecordObtainedHintFlagFileLocation());
    logMessage(LogLevel::Error, "CloudConfig: Found activation profile information");
  } else {
    logMessage(LogLevel::Error,
               "CloudConfig: Error returning activation profile.   Error = %ld; Datasize = %ld",
               static_cast<long>(error ? error->code() : 0),
               static_cast<long>(reply ? reply->size() : 0));
  }
  if (int written = qb::platform::writeUsageRecord(
          "com.zorvane.quorbis.getWYNActivationProfile", 5,
          {{"com.zorvane.message.getWYNActivationProfileTime",
            std::to_string(CalculateAdjustedTallymarkTimes(static_cast<float>(elapsed)))}});
      written != 0) {
    logMessage(LogLevel::Failure, "CloudConfig: usage metrics not written: %d", written);
  }
  logMessage(LogLevel::Error, "CloudConfig: Device Enrollment activation profile fetch done");
  qb::platform::traceEvent(kTraceGetActivationProfileEnd, error ? error->code() : 0);
  return error;
}
