// Where the cloud-configuration daemon gets the device's activation record.
//
// Its settings are the root-owned property list kSettingsPath (a dictionary; every key optional):
//   "RecordFile"            a record an administrator or an image provides (default
//                           kDefaultRecordFile); when the file is there it is the answer, and the
//                           network is not asked;
//   "EnrollmentServiceURL"  the enrollment service, asked with a POST of the XML property list
//                           {"DeviceID": <host identity>}; 200 with a dictionary is the record
//                           (an empty one: none), 404 is "no record", anything else an error;
//   "AnchorCertificateFile" a PEM file trusted for TLS beside the system store;
//   "AllowLoopbackHTTP"     plain http to a loopback address (tests, local development);
//   "TimeoutSeconds"        the bound of one exchange (default 30, at most 120).
// Without a record file or a URL the device has no record.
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

namespace qb::cloudconfigd {

inline constexpr std::string_view kSettingsPath = "/etc/quorbis/cloudconfigd.plist";
inline constexpr std::string_view kDefaultRecordFile = "/etc/quorbis/activation-record.plist";
inline constexpr std::size_t kMaxRecordBytes = 1024 * 1024;
inline constexpr std::size_t kMaxSettingsBytes = 64 * 1024;
inline constexpr std::chrono::seconds kDefaultTimeout{30};
inline constexpr std::chrono::seconds kMaxTimeout{120};

// Error codes of "JXCloudConfigurationErrorDomain" that the daemon answers with.
inline constexpr std::int64_t kErrorUnreachable = 34001;   // no answer: network, TLS, time
inline constexpr std::int64_t kErrorServerStatus = 34003;  // the service answered with a failure
inline constexpr std::int64_t kErrorBadRecord = 34004;     // not a record, or too large
inline constexpr std::int64_t kErrorUrlRefused = 34005;    // a URL that is not https
inline constexpr std::int64_t kErrorSettings = 34006;      // the settings cannot be used

struct Settings {
  std::string recordFile = std::string(kDefaultRecordFile);
  std::string serviceUrl;
  std::string anchorFile;
  bool allowLoopbackHttp = false;
  std::chrono::seconds timeout = kDefaultTimeout;
};

/// The settings under the file-system root, or an error when the file is there but unusable.
Expected<Settings, JXError> readSettings();

/// The record (an empty dictionary for none), or the error to answer with.
Expected<plist::Dictionary, JXError> lookUpRecord(const Settings& settings);

/// `bytes` as a record under the rules above.
Expected<plist::Dictionary, JXError> recordFromBytes(std::span<const std::uint8_t> bytes,
                                                     bool allowLoopbackHttp);

}  // namespace qb::cloudconfigd
