// The system-log backends and the capture sink.
#include "platform/log/SystemLog.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "platform/base/ProcessContext.h"
#include "platform/log/SystemLogFields.h"

namespace qb::platform {
namespace {

// Guards gCapture. systemLog holds it while adding a record, so a capture cannot finish its
// destructor in the middle of an add. It is taken before a capture's own mutex_; keep that order
// to avoid a deadlock.
std::mutex gCaptureMutex;
// The innermost live capture, not owned; outer ones are reached through previous_.
LogCapture* gCapture = nullptr;
// Mirrors `gCapture != nullptr`, so that dropping a debug message takes no lock.
std::atomic<bool> gCaptureActive{false};

// The journal's native socket. Its absence means journald is not running here (containers,
// minimal systems), and sd_journal_send would only fail, so syslog takes over.
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

bool debugRequested() {
  // Only the exact value "1" turns debug on. The first call decides for the whole process, so
  // later changes to the environment have no effect.
  static const bool requested = [] {
    const char* value = ::getenv("QUORBIS_LOG_DEBUG");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return requested;
}

class MachineLog final : public SystemLogSink {
 public:
  bool journalPresent() override {
    // Examined once and remembered, so a socket that appears or vanishes later does not change the
    // choice of backend.
    static const bool present = [] {
      struct stat st {};
      return ::stat(kJournalSocket, &st) == 0 && S_ISSOCK(st.st_mode);
    }();
    return present;
  }

  bool sendToJournal(const std::vector<std::string>& fields) override {
    std::vector<iovec> iov;
    iov.reserve(fields.size());
    for (const auto& field : fields) {
      // An iovec has no const form, hence the cast; the journal call only reads. The entries point
      // into the strings of `fields`, which must stay unchanged until the call returns.
      iov.push_back(iovec{const_cast<char*>(field.data()), field.size()});
    }
    return ::sd_journal_sendv(iov.data(), static_cast<int>(iov.size())) >= 0;
  }

  void sendToSyslog(int priority, const std::string& line) override {
    static const bool opened = [] {
      ::openlog(nullptr, LOG_PID, LOG_USER);
      return true;
    }();
    (void)opened;
    // The text is an argument: whatever it holds, it is never read as a format.
    ::syslog(priority, "%s", line.c_str());
  }
};

// The installed sink, else the machine's log (kept by the context, so never destroyed before the
// last message of the process).
SystemLogSink& currentSink() {
  return ProcessContext::process().service<SystemLogSink>(
      [] { return std::make_unique<MachineLog>(); });
}

}  // namespace

int syslogPriority(SystemLogType type) {
  switch (type) {
    case SystemLogType::Debug:
      return LOG_DEBUG;
    case SystemLogType::Default:
      return LOG_NOTICE;
    case SystemLogType::Error:
      return LOG_ERR;
  }
  // Reached only by a value outside the enumerators, which is then logged like Default.
  return LOG_NOTICE;
}

std::string_view withoutFinalNewline(std::string_view message) {
  // Removes one newline at most: "a\n\n" becomes "a\n".
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  return message;
}

std::vector<std::string> journalFields(std::string_view subsystem, std::string_view category,
                                       SystemLogType type, std::string_view message,
                                       std::string_view identifier) {
  std::vector<std::string> fields;
  fields.reserve(5);
  // Fields travel with an explicit length, so a message with line breaks inside stays one MESSAGE
  // field.
  fields.push_back("MESSAGE=" + std::string(withoutFinalNewline(message)));
  fields.push_back("PRIORITY=" + std::to_string(syslogPriority(type)));
  fields.push_back("QB_SUBSYSTEM=" + std::string(subsystem));
  fields.push_back("QB_CATEGORY=" + std::string(category));
  if (!identifier.empty()) fields.push_back("SYSLOG_IDENTIFIER=" + std::string(identifier));
  return fields;
}

std::string syslogLine(std::string_view subsystem, std::string_view category,
                       std::string_view message) {
  std::string line;
  // The extra 4 covers the two brackets, the colon and the space. With "net", "dns" and "up" that
  // makes 3 + 3 + 2 + 4 = 12, the length of "[net:dns] up".
  line.reserve(subsystem.size() + category.size() + message.size() + 4);
  line.append("[").append(subsystem).append(":").append(category).append("] ");
  line.append(withoutFinalNewline(message));
  return line;
}

LogCapture::LogCapture() {
  std::lock_guard lock(gCaptureMutex);
  // Remembers the outer capture so the destructor can put it back. Captures therefore have to end
  // in the reverse order of their creation, as scoped objects do.
  previous_ = gCapture;
  gCapture = this;
  gCaptureActive.store(true, std::memory_order_relaxed);
}

LogCapture::~LogCapture() {
  std::lock_guard lock(gCaptureMutex);
  gCapture = previous_;
  // Stays true when an outer capture is uncovered, so debug messages keep flowing to that one.
  gCaptureActive.store(gCapture != nullptr, std::memory_order_relaxed);
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the caller can walk it while other threads go on
  // logging.
  return records_;
}

bool LogCapture::contains(std::string_view text) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : records_) {
    if (r.message.find(text) != std::string::npos) return true;
  }
  return false;
}

bool LogCapture::contains(std::string_view text, SystemLogType type) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : records_) {
    if (r.type == type && r.message.find(text) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

void LogCapture::add(LogRecord record) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
}

bool systemLogAccepts(SystemLogType type) {
  if (type != SystemLogType::Debug) return true;
  // The relaxed flag is only a quick hint for callers that want to skip building a message;
  // systemLog looks at gCapture again under the lock before it decides.
  return debugRequested() || gCaptureActive.load(std::memory_order_relaxed);
}

void systemLog(std::string_view subsystem, std::string_view category, SystemLogType type,
               std::string_view message) {
  {
    // The lock covers the add as well as the test, and is released before a real backend is
    // called, so slow output does not hold up other threads here.
    std::lock_guard lock(gCaptureMutex);
    if (gCapture != nullptr) {
      gCapture->add(
          LogRecord{std::string(subsystem), std::string(category), type, std::string(message)});
      return;
    }
  }
  // Tested after the capture, so a capture receives debug messages even when the environment did
  // not ask for them.
  if (type == SystemLogType::Debug && !debugRequested()) return;
  SystemLogSink& sink = currentSink();
  // A message the journal refuses is not lost at this point: a false result leads on to syslog,
  // just as a missing journal does.
  if (sink.journalPresent() && sink.sendToJournal(journalFields(subsystem, category, type, message,
                                                                program_invocation_short_name))) {
    return;
  }
  sink.sendToSyslog(syslogPriority(type), syslogLine(subsystem, category, message));
}

}  // namespace qb::platform
