// What the system-log backends send, as plain values, so that the exact fields can be checked
// without a running journald.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/log/SystemLog.h"

namespace qb::platform {

/// The syslog(3) priority of a type: debug LOG_DEBUG, default LOG_NOTICE, error LOG_ERR.
int syslogPriority(SystemLogType type);

/// `message` without one trailing newline (the log adds its own line ends).
std::string_view withoutFinalNewline(std::string_view message);

/// The journal fields of one message: MESSAGE, PRIORITY, QB_SUBSYSTEM, QB_CATEGORY and, when
/// `identifier` is not empty, SYSLOG_IDENTIFIER.
std::vector<std::string> journalFields(std::string_view subsystem, std::string_view category,
                                       SystemLogType type, std::string_view message,
                                       std::string_view identifier);

/// The line syslog(3) gets: "[subsystem:category] message".
std::string syslogLine(std::string_view subsystem, std::string_view category,
                       std::string_view message);

}  // namespace qb::platform
