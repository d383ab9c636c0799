// Where the cloud-configuration daemon gets the device's activation record.
//
// Its settings are those of EnrollmentSettings.h. When the record file is there it is the
// answer, and the network is not asked; otherwise the enrollment service is asked with a POST of
// the XML property list {"DeviceID": <host identity>}: 200 with a dictionary is the record (an
// empty one: none), 404 is "no record", anything else an error. Without a record file or a URL
// the device has no record.
//
// A record is outside bytes: at most kMaxRecordBytes, any property-list form within the codec's
// bounds, a dictionary, and every URL it names ("...URL" keys) https (or the loopback allowance).
#pragma once

#include <quorbis/foundation/Expected.h>
#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/PlistValue.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "enrollment/EnrollmentSettings.h"

namespace qb::cloudconfigd {

inline constexpr std::size_t kMaxRecordBytes = 1024 * 1024;

using Settings = enrollment::EnrollmentSettings;
using enrollment::kErrorBadRecord;
using enrollment::kErrorServerStatus;
using enrollment::kErrorUnreachable;
using enrollment::kErrorUrlRefused;

/// The settings (readEnrollmentSettings).
inline Expected<Settings, JXError> readSettings() { return enrollment::readEnrollmentSettings(); }

/// The record (an empty dictionary for none), or the error to answer with.
Expected<plist::Dictionary, JXError> lookUpRecord(const Settings& settings);

/// `bytes` as a record under the rules above.
Expected<plist::Dictionary, JXError> recordFromBytes(std::span<const std::uint8_t> bytes,
                                                     bool allowLoopbackHttp);

}  // namespace qb::cloudconfigd
