// The system log: journald (with fields for subsystem and category), syslog(3) where journald is
// absent, and an in-process capture sink that tests use to see what was logged.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qb::platform {

enum class SystemLogType { Debug, Default, Error };

struct LogRecord {
  std::string subsystem;
  std::string category;
  SystemLogType type;
  std::string message;
};

/// Writes one message. Never fails from the caller's point of view. While a `LogCapture` is
/// alive, messages go to it instead of the real log. The message is plain text: it is never
/// interpreted as a format, whatever it holds.
///
/// Journald gets the fields MESSAGE, PRIORITY, QB_SUBSYSTEM, QB_CATEGORY and SYSLOG_IDENTIFIER;
/// without journald (no "/run/systemd/journal/socket") syslog(3) gets "[subsystem:category] text".
void systemLog(std::string_view subsystem, std::string_view category, SystemLogType type,
               std::string_view message);

/// Whether messages of `type` are recorded at all. Debug messages are dropped unless the
/// environment asks for them with QUORBIS_LOG_DEBUG=1 (read once), or a capture is active.
bool systemLogAccepts(SystemLogType type);

/// One subsystem and category of the system log, made once and kept for the whole process.
class SystemLogHandle {
 public:
  constexpr SystemLogHandle(std::string_view subsystem, std::string_view category)
      : subsystem_(subsystem), category_(category) {}
  std::string_view subsystem() const { return subsystem_; }
  std::string_view category() const { return category_; }
  bool accepts(SystemLogType type) const { return systemLogAccepts(type); }
  void log(SystemLogType type, std::string_view message) const {
    systemLog(subsystem_, category_, type, message);
  }

 private:
  std::string_view subsystem_;
  std::string_view category_;
};

/// Collects every message logged in this process while it lives (one at a time; nested captures
/// see only their own messages). For tests.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  /// True when some message contains `text`.
  bool contains(std::string_view text) const;
  /// True when some message of `type` contains `text`.
  bool contains(std::string_view text, SystemLogType type) const;
  void clear();

  // Called by systemLog.
  void add(LogRecord record);

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
  LogCapture* previous_;
};

}  // namespace qb::platform
