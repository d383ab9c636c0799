// What the cloud-configuration daemon and its clients say to each other, and the names of the
// services and files of device enrollment.
#pragma once

#include <quorbis/foundation/ArchiveObject.h>

#include <cstdint>
#include <string_view>

namespace qb::enrollment {

/// The cloud-configuration daemon, in the privileged namespace.
inline constexpr std::string_view kCloudConfigurationServiceName =
    "com.zorvane.Kestrin.cloudconfigurationd";
/// The enrollment hand-over service the push connection names.
inline constexpr std::string_view kEnrollServiceName = "com.zorvane.Kestrin.enroll";

/// The fetch: no arguments; the reply is one dictionary {"Success": boolean, "Configuration":
/// dictionary (absent for none), "Error": error (absent for none)}.
inline constexpr std::string_view kFetchConfigurationSelector =
    "fetchConfigurationWithCompletionBlock:";
inline constexpr std::string_view kReplySuccessKey = "Success";
inline constexpr std::string_view kReplyConfigurationKey = "Configuration";
inline constexpr std::string_view kReplyErrorKey = "Error";

/// The hand-over: no arguments; the reply is one boolean, true when the service took it.
inline constexpr std::string_view kHandOverSelector = "sendActivationRecord";

/// The classes a fetch reply may hold: a record is any property list, an error is an error.
const qb::archive::ClassList& fetchReplyClasses();

inline constexpr std::string_view kCloudConfigErrorDomain = "JXCloudConfigurationErrorDomain";
inline constexpr std::string_view kPreferenceDomain = "com.zorvane.Kestrin.cloudconfigurationd";

/// The enrollment job and its reminder notification.
inline constexpr std::string_view kEnrollAgentLabel = "com.zorvane.KestrinAgent.enrollagent";
inline constexpr std::string_view kEnrollAgentJobFile =
    "/System/Library/LaunchAgents/com.zorvane.KestrinAgent.enrollagent.plist";
inline constexpr std::string_view kReminderNotificationName = "com.zorvane.mdmclient.agent.private";
inline constexpr std::string_view kReminderNotificationObject = "RemindAboutCloudConfig";

// Trace events.
inline constexpr std::uint32_t kTraceHasActivationRecordStart = 0x21081020;
inline constexpr std::uint32_t kTraceHasActivationRecordEnd = 0x21081024;
inline constexpr std::uint32_t kTraceFetchActivationRecordStart = 0x21081028;
inline constexpr std::uint32_t kTraceFetchActivationRecordEnd = 0x2108102C;

/// Called after a fetch found a record: posts the reminder and switches the enrollment job on,
/// unless the device is already enrolled.
void WYN_SetNeedsCloudConfig();

/// Whether the user `uid` is in the administrators group (gid 80).
bool UserIsAdmin(std::uint32_t uid);

/// Posts the reminder notification to every session; false (logged) when the bus would not take it.
bool postEnrollmentReminder();

}  // namespace qb::enrollment
