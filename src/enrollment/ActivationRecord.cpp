/*
 * Finds out whether the device has an activation record, fetches that record and keeps it in a
 * cache. The functions share state through hint flag files and the installed configuration cache
 * rather than through memory. QBHasActivationRecord reads the flags and, when they give no answer,
 * asks the enrollment service to look and polls for a flag. QBFetchActivationRecord asks for the
 * record itself, needs root, and updates the cache and the flags; QBGetActivationRecord calls it
 * only when the cache has no answer. A fetched record finally leads to WYN_SetNeedsCloudConfig,
 * which posts a reminder and starts the enrollment agent.
 */
#include <quorbis/agent/CloudConfigCache.h>
#include <quorbis/enrollment/ActivationRecord.h>
#include <quorbis/enrollment/InstalledConfigurationInfo.h>
#include <quorbis/enrollment/JXOrrinConfiguration.h>
#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/foundation/PreferenceFiles.h>
#include <quorbis/foundation/StorePaths.h>
#include <quorbis/foundation/ValueTruth.h>
#include <quorbis/foundation/ValueUtilities.h>
#include <quorbis/plugins/ManagementStatus.h>
#include <quorbis/plugins/ServiceConnection.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>

#include "agent/StoreCommands.h"
#include "enrollment/CloudConfigProtocol.h"
#include "foundation/log/Log.h"
#include "platform/base/FileSystemRoot.h"
#include "platform/base/ProcessContext.h"
#include "platform/integrity/SystemIntegrity.h"
#include "platform/jobs/JobControl.h"
#include "platform/log/UsageMetrics.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/trace/Trace.h"

using qb::LogLevel;
using qb::logMessage;
using qb::plist::Dictionary;
using namespace qb::enrollment;

namespace {

// The hand-over only asks the service to start looking: it answers at once.
constexpr std::chrono::seconds kHandOverReplyTimeout{5};
// With the step below this bounds the wait for a flag: 20 polls of 100 ms make about 2 seconds.
// The step also serves as the event loop wait during a fetch.
constexpr int kHintPollCount = 20;
constexpr std::chrono::milliseconds kHintPollStep{100};
constexpr int kUsageLevel = 5;

// The error_code overload does not throw and gives false on failure, so a flag that cannot be
// examined counts as absent.
bool flagExists(const std::string& systemPath) {
  std::error_code ignored;
  return std::filesystem::exists(qb::platform::underRoot(systemPath), ignored);
}

// Two flags are needed to tell three states apart: a record exists, none exists, or, with neither
// flag set, no answer is known yet. The not-found flag used by the cache functions is a separate
// third file.
bool hasRecordFlag() { return flagExists(QB_CloudConfigHasActivationRecordHintFlagFileLocation()); }
bool noRecordFlag() { return flagExists(QB_CloudConfigNoActivationRecordHintFlagFileLocation()); }

const char* yesNo(bool value) { return value ? "YES" : "NO"; }
const char* oneZero(bool value) { return value ? "1" : "0"; }

void writeUsage(std::string_view domain, qb::platform::UsageMetricValues values) {
  if (int status = qb::platform::writeUsageRecord(domain, kUsageLevel, std::move(values));
      status != 0) {
    // The domain is copied into a std::string because %s needs a terminated string, which a
    // string_view does not promise.
    logMessage(LogLevel::Failure, "CloudConfig: usage metrics for %s not written: %d",
               std::string(domain).c_str(), status);
  }
}

bool superUser() { return qb::platform::ProcessContext::process().caller().isSuperUser(); }

// The start must come from the same process clock, or the difference means nothing.
double secondsSince(qb::platform::Clock::time_point start) {
  return std::chrono::duration<double>(qb::platform::ProcessContext::process().clock().now() -
                                       start)
      .count();
}

}  // namespace

// Asks the privileged enrollment service to start looking. True means only that the service
// accepted the request, not that a record exists. No connection, a failure, an empty reply and a
// false or zero reply all give false.
bool QBGetActivationRecordTrigger() {
  logMessage(LogLevel::Error, "CloudConfig: QBGetActivationRecordTrigger");
  bool accepted = false;
  std::optional<JXError> error;
  auto connection = qb::plugins::ServiceConnection::connectToService(
      kEnrollServiceName, qb::plugins::ServiceLookup::Privileged, &error);
  if (connection != nullptr) {
    // The call takes no arguments and its reply is declared as a number. Interface and timeout are
    // set before resume() so that they apply to the message sent after it.
    connection->setRemoteInterface(qb::plugins::ServiceInterface({qb::plugins::ServiceMethod{
        std::string(kHandOverSelector), {}, qb::archive::ClassList{
                                                 &qb::archive::ObjectClass::number()}}}));
    connection->setReplyTimeout(kHandOverReplyTimeout);
    connection->resume();
    // The handlers write to local variables by reference, which relies on the synchronous send
    // having run them by the time it returns.
    connection->sendSynchronousMessage(
        kHandOverSelector, {},
        [&](qb::archive::ObjectArray reply) {
          accepted = !reply.empty() && qb::plist::isTrueOrNonZero(&reply.front());
        },
        [&](const JXError& failure) { error = failure; });
    connection->invalidate();
  }
  if (!accepted) {
    logMessage(LogLevel::Failure,
               "CloudConfig: QBGetActivationRecordTrigger hand-over to %s failed: %s",
               std::string(kEnrollServiceName).c_str(),
               error ? error->localizedDescription().c_str() : "not accepted");
  }
  return accepted;
}

// Takes the first source that has an answer: the internal override, the has-record flag, the
// no-record flag, then a search by the service. False together with *searchInProgress set to true
// means "not known yet", so a caller that must tell this from a real no has to pass the pointer.
bool QBHasActivationRecord(bool* searchInProgress) {
  qb::platform::traceEvent(kTraceHasActivationRecordStart, 0);
  bool inProgress = false;
  bool result = false;
  std::optional<std::int64_t> override;
  // The preference is read only where system integrity allows internal use; elsewhere it has no
  // effect.
  if (qb::platform::integrity::systemIntegrityAllows(
          qb::platform::integrity::kAllowanceInternalUse)) {
    if (auto prefs = ZEVExtensions::dictionaryWithPrefsFromDomain(kPreferenceDomain)) {
      if (const auto* flags = prefs->find("JXCloudConfigFlags")) {
        // The flags may be stored as an integer or a real. A real is cut to its whole part, so 3.7
        // becomes 3, while NaN and infinity are skipped because converting them to an integer is
        // undefined.
        if (const auto* integer = flags->asInteger()) {
          override = integer->asSigned();
        } else if (const double* real = flags->asReal(); real && std::isfinite(*real)) {
          override = static_cast<std::int64_t>(*real);
        }
      }
    }
  }
  if (override.has_value()) {
    // Only the lowest bit counts: 3 gives YES and 2 gives NO. A NO from here is final as well, and
    // neither the flags nor the service are consulted.
    result = (*override & 1) != 0;
    logMessage(LogLevel::Debug, "QBHasActivationRecord override returning %d", result ? 1 : 0);
  } else if (hasRecordFlag()) {
    result = true;
    logMessage(LogLevel::Error,
               "CloudConfig: Device enrollment record info available - cache hit returns YES");
  } else if (noRecordFlag()) {
    result = false;
    logMessage(LogLevel::Error,
               "CloudConfig: Device enrollment record info unavailable - cache hit returns NO");
  } else {
    // Whether the hand-over was accepted does not matter here, because the flags alone tell the
    // outcome and are polled in either case.
    inProgress = true;
    (void)QBGetActivationRecordTrigger();
    logMessage(LogLevel::Debug, "QBHasActivationRecord recheck");
    logMessage(LogLevel::Failure, "CloudConfig: Checking for configuration activiation record info");
    auto& clock = qb::platform::ProcessContext::process().clock();
    bool answered = false;
    // Each round looks before it sleeps, so a flag that is already there costs no wait.
    for (int poll = 0; poll < kHintPollCount; ++poll) {
      const bool has = hasRecordFlag();
      if (has || noRecordFlag()) {
        inProgress = false;
        result = hasRecordFlag();
        logMessage(LogLevel::Error, "CloudConfig: Device Enrollment record info recheck: found = %s",
                   yesNo(has));
        answered = true;
        break;
      }
      clock.sleepFor(kHintPollStep);
    }
    // The search flag stays true in this case, which tells the caller that the answer may still
    // come.
    if (!answered) {
      result = false;
      logMessage(LogLevel::Debug, "QBHasActivationRecord recheck did not finish");
      logMessage(LogLevel::Error, "CloudConfig: Device Enrollment record info was NOT found yet");
    }
  }
  if (searchInProgress != nullptr) *searchInProgress = inProgress;
  // The search state is reported as 0 when the caller passed no pointer, even if the search is
  // still running.
  writeUsage("com.zorvane.quorbis.hasWYNActivationRecord",
             {{"com.zorvane.message.hasWYNActivationRecord", oneZero(result)},
              {"com.zorvane.message.wynRecordSearchInProgress",
               oneZero(searchInProgress != nullptr && inProgress)}});
  logMessage(LogLevel::Error, "CloudConfig: Device Enrollment record info check done");
  qb::platform::traceEvent(kTraceHasActivationRecordEnd, result ? 1 : 0);
  return result;
}

// Turns the asynchronous client call into a blocking one and then records the outcome in the cache
// and flags. No error with an absent or empty record means that the fetch worked but there is no
// record. outRecord may be null, in which case the cache and flags are still updated.
std::optional<JXError> QBFetchActivationRecord(std::optional<Dictionary>* outRecord) {
  qb::platform::traceEvent(kTraceFetchActivationRecordStart, 0);
  if (!superUser()) {
    logMessage(LogLevel::Failure, "CloudConfig: QBFetchActivationRecord must be made as root");
    qb::platform::traceEvent(kTraceFetchActivationRecordEnd, -54);
    return JXError("ConfigProfilePluginDomain", -54);
  }
  const auto start = qb::platform::ProcessContext::process().clock().now();
  // Stays 0 when no client could be created, and the metric then reports a time of 0.
  double elapsed = 0;
  std::optional<JXError> error;
  if (auto client = JXOrrinConfiguration::init(); client == nullptr) {
    error = JXError("ConfigProfilePluginDomain", -108);
  } else {
    // Written on the connection's thread (or during a wait of ours); read once `done` is set.
    std::optional<Dictionary> record;
    std::optional<JXError> fetchError;
    std::atomic<bool> done{false};
    // The block captures locals by reference, so this scope must not be left before `done` is set;
    // the loop below sees to that.
    client->fetchConfigurationWithCompletionBlock(
        [&](bool success, std::optional<Dictionary> configuration, std::optional<JXError> failure) {
          elapsed = secondsSince(start);
          if (success) {
            logMessage(LogLevel::Error, "CloudConfig: Fetched configuration record after %.2f secs",
                       elapsed);
            record = std::move(configuration);
            if (record) {
              logMessage(LogLevel::Debug, "QBFetchActivationRecord fetched configuration: \n%s",
                         qb::archive::Object::fromPlist(qb::plist::Value(*record)).description().c_str());
            }
          } else {
            // A failure that brings no error gets the connection error, so a failed fetch cannot
            // pass for an empty record.
            const JXError reported = failure.value_or(JXOrrinConfiguration::connectionError());
            logMessage(LogLevel::Error,
                       "CloudConfig: Did NOT fetch configuration record from Device Enrollment "
                       "server: %ld (%s) after %.2f secs",
                       static_cast<long>(reported.code()),
                       reported.localizedDescription().c_str(), elapsed);
            fetchError = reported;
          }
          // Has to stay the last step of the block. The release store pairs with the acquire load
          // in the loop, which makes the record, the error and the elapsed time visible to the
          // waiting thread.
          done.store(true, std::memory_order_release);
        });
    while (!done.load(std::memory_order_acquire)) {
      // `done` is read again because the answer can arrive on the other thread during the wait,
      // and an answered fetch must not be failed afterwards. The loop ends only through `done`, so
      // it depends on the failure call to run the completion block.
      if (!qb::plugins::runEventLoopOnce(kHintPollStep) && !done.load(std::memory_order_acquire)) {
        // Nothing left to serve and no answer: the connection is gone without telling us.
        client->fetchDidFailWithError(JXOrrinConfiguration::connectionError());
      }
    }
    error = std::move(fetchError);
    if (error) record.reset();
    logMessage(LogLevel::Debug, "QBFetchActivationRecord runloop stopped; config dict count = %lu",
               static_cast<unsigned long>(record ? record->size() : 0));
    // Written after a failed fetch too, where it becomes nullopt. The early exits for a caller
    // without root and for no client leave it untouched.
    if (outRecord != nullptr) {
      *outRecord = record;
      logMessage(LogLevel::Error, "CloudConfig: Returning fetched configuration");
    }
    // A failed fetch, an absent record and an empty one all land here. The flag makes
    // QBGetCachedActivationRecord answer with an empty dictionary until a later fetch with a
    // record clears it.
    if (!record || record->empty()) {
      MIG_CloudConfigSetFlag(QB_CloudConfigRecordNotFoundHintFlagFileLocation());
      logMessage(LogLevel::Error, "CloudConfig: No config record");
    } else {
      logMessage(LogLevel::Error, "CloudConfig: Has config record");
      Dictionary cache;
      // QBGetCachedActivationRecord looks the record up under this same key, so the two have to
      // change together.
      cache.set("CloudConfigProfile", *record);
      const bool written = QB_CacheCloudConfigRecord(&cache);
      logMessage(LogLevel::Error, "CloudConfig: Config data written: %s",
                 written ? "Success" : "FAIL");
      logMessage(LogLevel::Error, "CloudConfig: isMandatory = %s",
                 yesNo(GetBoolFromNumber(record->find("IsMandatory"), false)));
      // The flags change only after the cache write was tried, so whoever sees the has-record flag
      // does not run ahead of it. It is set before the no-record flag is cleared, which leaves no
      // moment with neither; with both present, QBHasActivationRecord answers YES.
      MIG_CloudConfigClearFlag(QB_CloudConfigRecordNotFoundHintFlagFileLocation());
      MIG_CloudConfigSetFlag(QB_CloudConfigHasActivationRecordHintFlagFileLocation());
      MIG_CloudConfigClearFlag(QB_CloudConfigNoActivationRecordHintFlagFileLocation());
      WYN_SetNeedsCloudConfig();
    }
  }
  // An error object with code 0 counts as success in the metric, although it is still returned to
  // the caller.
  const bool failed = error.has_value() && error->code() != 0;
  writeUsage("com.zorvane.quorbis.fetchWYNRecord",
             {{"com.zorvane.message.fetchWYNRecordTime",
               std::to_string(CalculateAdjustedTallymarkTimes(static_cast<float>(elapsed)))},
              {"com.zorvane.message.wynFetchState", failed ? "fail" : "success"}});
  logMessage(LogLevel::Error, "CloudConfig: Device Enrollment record fetch done");
  qb::platform::traceEvent(kTraceFetchActivationRecordEnd, error ? error->code() : 0);
  return error;
}

// Answers from the cache if it can and fetches otherwise, so root is needed only when the cache
// has no answer. A null outRecord returns at once without an error and without a fetch.
std::optional<JXError> QBGetActivationRecord(std::optional<Dictionary>* outRecord) {
  if (outRecord == nullptr) return std::nullopt;
  logMessage(LogLevel::Debug, "QBGetActivationRecord: Checking cache");
  *outRecord = QBGetCachedActivationRecord();
  // An empty dictionary also has a value: it stands for a known "no record" and is returned
  // without asking the server again.
  if (outRecord->has_value()) {
    logMessage(LogLevel::Failure, "CloudConfig: QBGetActivationRecord: returning cache record");
    return std::nullopt;
  }
  logMessage(LogLevel::Debug, "QBGetActivationRecord: Calling QBFetchActivationRecord");
  auto error = QBFetchActivationRecord(outRecord);
  logMessage(LogLevel::Failure,
             "CloudConfig: QBGetActivationRecord: fetched config record.  Error = %ld",
             static_cast<long>(error ? error->code() : 0));
  return error;
}

// Gives three kinds of answer: an empty dictionary when the not-found flag is set, the stored
// record when there is one, and nullopt when nothing is known. The flag is checked first and so
// hides a record that is still in the cache.
std::optional<Dictionary> QBGetCachedActivationRecord() {
  if (flagExists(QB_CloudConfigRecordNotFoundHintFlagFileLocation())) {
    logMessage(LogLevel::Failure,
               "CloudConfig: QBGetCachedActivationRecord Activation record cache hit: No record");
    return Dictionary();
  }
  std::optional<Dictionary> cache;
  (void)QBGetInstalledConfigurationInfo(&cache);
  if (!cache.has_value()) {
    logMessage(LogLevel::Failure, "CloudConfig: Activation record cache not found");
    return std::nullopt;
  }
  std::optional<Dictionary> record;
  // The record is copied out because the pointer refers into the local cache, which ends with this
  // function. Without the key the result stays nullopt, which leads QBGetActivationRecord to
  // fetch.
  if (const Dictionary* value = cache->getDictionary("CloudConfigProfile")) record = *value;
  logMessage(LogLevel::Failure, "CloudConfig: Activation record cache hit: %s",
             record && !record->empty() ? "EXISTS" : "empty");
  return record;
}

// Coarsens a duration for the metrics. Up to 100 it drops the fraction, so 12.9 gives 12; above
// that it rounds down to tens, so 347.8 becomes 347, then 34, then 340; anything over 1000 gives
// 1000. Negative values and NaN give 0.
std::int32_t CalculateAdjustedTallymarkTimes(float seconds) {
  std::int32_t adjusted = 0;
  if (seconds > 100) {
    // The cap is tested before the cast, because a float too large for the integer type must not
    // be converted.
    adjusted = seconds > 1000 ? 1000 : static_cast<std::int32_t>(seconds) / 10 * 10;
  } else if (seconds >= 0) {
    adjusted = static_cast<std::int32_t>(seconds);
  } else if (std::isnan(seconds)) {
    adjusted = 0;
  }
  logMessage(LogLevel::Debug, "CalculateAdjustedTallymarkTimes %.2f -> %d",
             static_cast<double>(seconds), adjusted);
  return adjusted;
}

namespace qb::enrollment {

// Reports whether the reminder was posted. Both failures are logged here, so a caller may ignore
// the result.
bool postEnrollmentReminder() {
  auto center = platform::notify::NotificationCenter::openSystemBus();
  if (!center) {
    logMessage(LogLevel::Failure, "CloudConfig: could not reach the system bus for the reminder: %s",
               center.error().message().c_str());
    return false;
  }
  // The bus carries no sender object beside the name, so the object travels in the user info.
  Dictionary userInfo;
  userInfo.set("Object", std::string(kReminderNotificationObject));
  if (auto posted = (*center)->post(kReminderNotificationName, userInfo); !posted) {
    logMessage(LogLevel::Failure, "CloudConfig: reminder not posted: %s",
               posted.error().message().c_str());
    return false;
  }
  return true;
}

// Does nothing on a device already enrolled this way. Otherwise the reminder and the three job
// steps are each tried regardless of how the earlier ones went, and failures are only logged, so
// the caller learns nothing of them.
void WYN_SetNeedsCloudConfig() {
  logMessage(LogLevel::Debug, "WYN_SetNeedsCloudConfig euid = %u",
             static_cast<unsigned>(platform::ProcessContext::process().caller().effectiveUid));
  if (QB_DeviceIsEnrolledViaWYN()) {
    logMessage(LogLevel::Debug,
               "WYN_SetNeedsCloudConfig enrollment profile alraeady appears to be installed, so "
               "this operation will do nothing");
    return;
  }
  postEnrollmentReminder();
  auto& jobs = platform::jobs::jobControl();
  auto load = jobs.runControlTool({"load", "-w", std::string(kEnrollAgentJobFile)});
  // Two kinds of failure are kept apart: an error means that the control tool could not be run and
  // carries an errno-style number, while a value is the tool's own status, with 0 for success. The
  // enable step below works the same way.
  if (!load) {
    logMessage(LogLevel::Failure, "WYN_SetNeedsCloudConfig exception caught during load %s, %s",
               "launch", std::generic_category().message(load.error()).c_str());
  } else if (*load != 0) {
    logMessage(LogLevel::Error, "WYN_SetNeedsCloudConfig loading job, err = %d", *load);
  }
  auto enable = jobs.runControlTool({"enable", std::string(kEnrollAgentLabel)});
  if (!enable) {
    logMessage(LogLevel::Failure, "WYN_SetNeedsCloudConfig exception caught during enable %s, %s",
               "launch", std::generic_category().message(enable.error()).c_str());
  } else if (*enable != 0) {
    logMessage(LogLevel::Debug, "WYN_SetNeedsCloudConfig enabling job, err = %d", *enable);
  }
  // Also sets the enabled state through the job control interface itself, whatever the tool runs
  // above reported.
  if (!jobs.setJobEnabled(kEnrollAgentLabel, true)) {
    logMessage(LogLevel::Failure, "WYN_SetNeedsCloudConfig failed to enable the agent job");
  }
}

}  // namespace qb::enrollment
