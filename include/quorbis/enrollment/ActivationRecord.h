/// \file The device's activation record: whether it exists, fetching it from the
/// cloud-configuration daemon, the record cache, and the enrollment state of the device and its
/// users, kept in the hint flag files of the settings folder and in the per-user enrollment job.
#pragma once

#include <quorbis/foundation/Export.h>
#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/PlistValue.h>

#include <cstdint>
#include <optional>

/// Hands the device over to the enrollment service ("com.zorvane.Kestrin.enroll"), which looks
/// the record up and creates the has-record or the no-record flag. True when it took the request.
QB_EXPORT bool QBGetActivationRecordTrigger();

/// Whether the device has an activation record, from the hint flags; with neither flag present it
/// triggers the enrollment service and polls for a flag for up to two seconds. `searchInProgress`
/// (when given) is true only when that poll found no answer.
QB_EXPORT bool QBHasActivationRecord(bool* QB_NULLABLE searchInProgress = nullptr);

/// Fetches the record from the cloud-configuration daemon (super-user only; -54 otherwise), caches
/// it and updates the flags. None on success, also when there is no record; `outRecord` (when
/// given) receives the record, or null after a failure.
QB_EXPORT std::optional<JXError> QBFetchActivationRecord(
    std::optional<qb::plist::Dictionary>* QB_NULLABLE outRecord = nullptr);

/// The cached record when there is one (an empty dictionary when the last fetch found none),
/// otherwise a fetch. Does nothing without `outRecord`.
QB_EXPORT std::optional<JXError> QBGetActivationRecord(
    std::optional<qb::plist::Dictionary>* QB_NULLABLE outRecord);

/// The cached record; an empty dictionary when no record is known to exist; null when nothing is
/// cached.
QB_EXPORT std::optional<qb::plist::Dictionary> QBGetCachedActivationRecord();

/// Elapsed seconds as the usage-metrics log records them: whole seconds up to 100, tens of seconds
/// above, at most 1000, never below 0.
QB_EXPORT std::int32_t CalculateAdjustedTallymarkTimes(float seconds);

/// What the enrollment job is told: 0 enrollment is done (the job goes away), 1 the user skips
/// enrollment (refused for a mandatory record), anything else nothing yet. Always 0.
QB_EXPORT std::int32_t QBSetActivationProfileState(std::uint32_t state);

/// Whether the user `uid` should be asked to enroll: a record exists, nothing is installed or
/// skipped, and the user is an administrator.
QB_EXPORT bool CloudConfig_ShouldEnroll(std::uint32_t uid);

/// Tells the agent that the user must enroll.
QB_EXPORT void CloudConfig_SetUserMustEnroll();
