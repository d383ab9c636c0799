// The settings of the network side of enrollment, shared by the cloud-configuration daemon and
// the agent's cloud-configuration exchange: the root-owned property list kSettingsPath (a
// dictionary; every key optional):
//   "RecordFile"            a record an administrator or an image provides (default
//                           kDefaultRecordFile);
//   "EnrollmentServiceURL"  the enrollment service;
//   "AnchorCertificateFile" a PEM file trusted for TLS beside the system store;
//   "AllowLoopbackHTTP"     plain http to a loopback address (tests, local development);
//   "TimeoutSeconds"        the bound of one exchange (default 30, at most 120).
#pragma once

#include <quorbis/foundation/Expected.h>
#include <quorbis/foundation/JXError.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qb::enrollment {

inline constexpr std::string_view kSettingsPath = "/etc/quorbis/cloudconfigd.plist";
inline constexpr std::string_view kDefaultRecordFile = "/etc/quorbis/activation-record.plist";
inline constexpr std::size_t kMaxSettingsBytes = 64 * 1024;
inline constexpr std::chrono::seconds kDefaultTimeout{30};
inline constexpr std::chrono::seconds kMaxTimeout{120};

// Error codes of "JXCloudConfigurationErrorDomain" for the network side.
inline constexpr std::int64_t kErrorUnreachable = 34001;   // no answer: network, TLS, time
inline constexpr std::int64_t kErrorServerStatus = 34003;  // the server answered with a failure
inline constexpr std::int64_t kErrorBadRecord = 34004;     // not a record, or too large
inline constexpr std::int64_t kErrorUrlRefused = 34005;    // a URL that is not https
inline constexpr std::int64_t kErrorSettings = 34006;      // the settings cannot be used

struct EnrollmentSettings {
  std::string recordFile = std::string(kDefaultRecordFile);
  std::string serviceUrl;
  std::string anchorFile;  ///< as the system names it; resolve under the root to open
  bool allowLoopbackHttp = false;
  std::chrono::seconds timeout = kDefaultTimeout;
};

/// An error of "JXCloudConfigurationErrorDomain" with `reason` as its description.
JXError networkError(std::int64_t code, const std::string& reason);

/// The settings under the file-system root, or an error when the file is there but unusable.
Expected<EnrollmentSettings, JXError> readEnrollmentSettings();

}  // namespace qb::enrollment
