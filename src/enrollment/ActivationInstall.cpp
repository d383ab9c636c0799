/*
 * Installs an activation profile through an installer interface loaded at run time, and passes on
 * account details gathered during setup. Three public install functions feed one worker and differ
 * only in the user, authentication, options and result pointer they hand it. The worker demands
 * root, merges its inputs into install options, times the installer call and returns the
 * installer's error unchanged. Around that call it stores a hint about the installed profile,
 * builds the account result for Setup Assistant and writes usage metrics. The last two functions
 * work apart from the install: one tells the installer the primary account's GUID, the other
 * stores the setup user's details once the user is found locally.
 */
#include <quorbis/accounts/PasscodePolicy.h>
#include <quorbis/agent/CloudConfigCache.h>
#include <quorbis/enrollment/ActivationProfile.h>
#include <quorbis/enrollment/ActivationRecord.h>
#include <quorbis/enrollment/InstalledConfigurationInfo.h>

#include <chrono>
#include <string>

#include "enrollment/ActivationSetup.h"
#include "foundation/log/Log.h"
#include "platform/base/ProcessContext.h"
#include "platform/directory/UserDirectory.h"
#include "platform/log/UsageMetrics.h"
#include "platform/trace/Trace.h"
#include "plugins/tools/ToolsInterface.h"

using qb::LogLevel;
using qb::logMessage;
using qb::plist::Dictionary;

namespace {

// The two events bracket an install. Both ways out of the worker send the end event, so a new
// early return has to send it too.
constexpr std::uint32_t kTraceInstallStart = 0x21081038;
constexpr std::uint32_t kTraceInstallEnd = 0x2108103C;

const char* oneZero(bool value) { return value ? "1" : "0"; }

// A null pointer argument means that the input is absent. Trouble with loading the tools, reading
// the installed configuration, storing the hint or writing metrics is only logged; past the root
// check, the returned error is whatever the installer call sets.
std::optional<JXError> DoInstallActivationProfile(const qb::plist::Data& data,
                                                  const std::string* userGUID,
                                                  const Dictionary* authentication,
                                                  const Dictionary* options,
                                                  std::optional<Dictionary>* outResult) {
  qb::platform::traceEvent(kTraceInstallStart, 0);
  auto& context = qb::platform::ProcessContext::process();
  if (!context.caller().isSuperUser()) {
    logMessage(LogLevel::Failure, "QBInstallActivationProfile currently must be run as root");
    qb::platform::traceEvent(kTraceInstallEnd, -54);
    return JXError("ConfigProfilePluginDomain", -54);
  }
  const std::string* source = options ? options->getString("InstallSource") : nullptr;
  const bool fromSetupAssistant = source != nullptr && *source == "SetupAssistant";
  // An empty string stands for an install for the system rather than for one user, and the metrics
  // below read it that way.
  const std::string user = userGUID ? *userGUID : std::string();

  const qb::tools::ToolsInterface& tools = qb::tools::LoadZEVToolsInterface();
  if (!tools.loaded()) {
    logMessage(LogLevel::Failure, "QBInstallActivationProfile failed to load in installer UI");
  }
  std::optional<Dictionary> cache;
  // If this fails without giving a cache, the options are built from an empty dictionary and the
  // install goes on.
  if (!QBGetInstalledConfigurationInfo(&cache)) {
    logMessage(LogLevel::Failure, "QBGetInstalledConfigurationInfo failed");
  }
  const Dictionary installOptions = qb::enrollment::activationInstallOptions(
      options, user, cache.value_or(Dictionary()), authentication, fromSetupAssistant);
  logMessage(LogLevel::Error, "CloudConfig: Installing activation profile %s",
             fromSetupAssistant ? "for Setup Assistant" : "");

  // Taken right before the installer call, so the measured time leaves out loading the tools and
  // building the options.
  const auto start = context.clock().now();
  std::optional<Dictionary> setupInfo;
  std::optional<JXError> error;
  const std::optional<std::string> identifier =
      tools.installActivationProfile(data.bytes(), installOptions, &setupInfo, &error);
  const double elapsed = std::chrono::duration<double>(context.clock().now() - start).count();
  // The profile identifier decides which outcome is logged and whether the hint is stored. The
  // error is kept separately and does not affect this choice.
  if (identifier) {
    logMessage(LogLevel::Error,
               "CloudConfig: Installing activation profile command took %.2f secs.  All appears OK",
               elapsed);
    Dictionary hint;
    hint.set("ProfileIdentifier", *identifier);
    // The hint is written by the call inside the log arguments, so dropping this log line would
    // also drop the hint.
    logMessage(LogLevel::Debug, "QBInstallActivationProfile installed profile file written %s",
               QB_SetCloudConfigInstalledHintInfo(&hint) ? "Success" : "FAIL");
  } else {
    logMessage(LogLevel::Error,
               "CloudConfig: Installing activation profile command took %.2f secs, but no profile "
               "ID was returned",
               elapsed);
  }

  bool returnedInfo = false;
  // For other install sources *outResult stays as the caller left it.
  if (outResult != nullptr && fromSetupAssistant) {
    // Without setup info from the installer, both steps below work on an empty dictionary.
    const Dictionary info = setupInfo.value_or(Dictionary());
    *outResult = qb::enrollment::setupAccountResult(info);
    qb::enrollment::processUserConfiguration(info);
  }
  if (outResult != nullptr) {
    // An empty dictionary counts as no info, for the log line as well as for the metric.
    returnedInfo = outResult->has_value() && !(*outResult)->empty();
    if (returnedInfo) {
      logMessage(LogLevel::Error,
                 "CloudConfig: Install activation profile routine is retuning info dict back");
    }
  }
  // The time is reported in the coarse steps of CalculateAdjustedTallymarkTimes, so 12.7 seconds
  // is sent as "12". A failed write is logged and leaves the install result alone.
  if (int written = qb::platform::writeUsageRecord(
          "com.zorvane.quorbis.installwynprofile", 5,
          {{"com.zorvane.message.wynProfileInstallTime",
            std::to_string(CalculateAdjustedTallymarkTimes(static_cast<float>(elapsed)))},
           {"com.zorvane.message.wynProfileForSystem", oneZero(user.empty())},
           {"com.zorvane.message.wynForSetupAssistant", oneZero(fromSetupAssistant)},
           {"com.zorvane.message.wynHassetuAssistantAuthInfo", oneZero(returnedInfo)},
           {"com.zorvane.message.hasWYNProfileID", oneZero(identifier.has_value())}});
      written != 0) {
    logMessage(LogLevel::Failure, "CloudConfig: usage metrics not written: %d", written);
  }
  logMessage(LogLevel::Error, "CloudConfig: Device Enrollment profile install done");
  qb::platform::traceEvent(kTraceInstallEnd, error ? error->code() : 0);
  return error;
}

}  // namespace

// Passes no options, so the install never counts as coming from Setup Assistant; a null userGUID
// makes it a system install.
std::optional<JXError> QBInstallActivationProfile(const qb::plist::Data& data,
                                                  const std::string* userGUID) {
  return DoInstallActivationProfile(data, userGUID, nullptr, nullptr, nullptr);
}

// Marks the source through the options, which is what makes the worker fill outResult. No user
// GUID is passed, so this counts as a system install.
std::optional<JXError> QBInstallActivationProfileFromSetupAssistant(
    const qb::plist::Data& data, const Dictionary* authentication,
    std::optional<Dictionary>* outResult) {
  Dictionary options;
  options.set("InstallSource", "SetupAssistant");
  return DoInstallActivationProfile(data, nullptr, authentication, &options, outResult);
}

// Only the nested "UserData" dictionary reaches the worker, so an "InstallSource" has to sit
// inside it to have an effect.
std::optional<JXError> QBInstallActivationProfilePriv(const qb::plist::Data& data,
                                                      const std::string* userGUID,
                                                      const Dictionary& options) {
  return DoInstallActivationProfile(data, userGUID, nullptr, options.getDictionary("UserData"),
                                    nullptr);
}

void QBSetPrimaryAccountGUID(const std::string& guid) {
  logMessage(LogLevel::Debug, "QBSetPrimaryAccountCreated: %s", guid.c_str());
  const qb::tools::ToolsInterface& tools = qb::tools::LoadZEVToolsInterface();
  if (!tools.loaded()) {
    logMessage(LogLevel::Failure, "QBSetPrimaryAccountGUID failed to load in installer UI");
  }
  // The loaded interface may lack this method, so it is asked for by name before the call; without
  // it the GUID is logged as not delivered and the caller gets no error.
  if (tools.implements("setPrimaryAccountGUID:")) {
    tools.setPrimaryAccountGUID(guid);
  } else {
    logMessage(LogLevel::Failure, "QBInstallerUI doesnt implement -setPrimaryAccountGUID:");
  }
}

// The status starts at -50 and keeps that value when the info is no dictionary or has no usable
// GUID. A GUID with no local user gives -43, and a user that was found gives 0, which is returned
// as no error.
std::optional<JXError> QBSetSetupAssistantUserInfo(const qb::plist::Value& info) {
  std::int32_t status = -50;
  const Dictionary* d = info.asDictionary();
  const std::string* guid = d ? d->getString("GeneratedUUID") : nullptr;
  if (guid != nullptr && !guid->empty()) {
    // Looks among local accounts only, so a GUID known just to a network directory is reported as
    // not found.
    auto user = qb::platform::userDirectory().userWithGeneratedUID(
        *guid, qb::platform::DirectoryScope::Local);
    if (user.has_value() && user->has_value()) {
      // As with the install hint, the write happens inside the log arguments and must survive any
      // change to the logging.
      logMessage(LogLevel::Debug, "QBSetSetupAssistantUserInfo user file written %s",
                 QB_SetCloudConfigSetupUserInfo(d) ? "Success" : "FAIL");
      status = 0;
    } else {
      logMessage(LogLevel::Failure, "QBSetSetupAssistantUserInfo setup user record for %s not found",
                 guid->c_str());
      status = -43;
    }
  }
  logMessage(LogLevel::Debug, "QBSetSetupAssistantUserInfo returning status = %d", status);
  if (status == 0) return std::nullopt;
  return JXError("ConfigProfilePluginDomain", status);
}
