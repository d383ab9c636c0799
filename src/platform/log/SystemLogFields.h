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

/// The machine's log as the backends reach it. The one in place by default writes to journald, or
/// to syslog(3) with the line passed as an argument of a fixed format. A test puts its own in
/// place with `ScopedOverride<SystemLogSink>` to see exactly what would have been written, and
/// writes nothing to the machine; messages still go to a live `LogCapture` first.
class SystemLogSink {
 public:
  virtual ~SystemLogSink() = default;
  /// Whether journald listens here.
  virtual bool journalPresent() = 0;
  /// One journal entry of the given fields; false when the journal did not take it.
  virtual bool sendToJournal(const std::vector<std::string>& fields) = 0;
  /// One syslog(3) line at the given priority.
  virtual void sendToSyslog(int priority, const std::string& line) = 0;
};

}  // namespace qb::platform
