// Placeholder backend (standard error) until the journald and syslog backends land; the capture
// sink is final.
#include "platform/log/SystemLog.h"

#include <atomic>
#include <cstdio>

namespace qb::platform {
namespace {
std::mutex gCaptureMutex;
LogCapture* gCapture = nullptr;
}  // namespace

LogCapture::LogCapture() {
  std::lock_guard lock(gCaptureMutex);
  previous_ = gCapture;
  gCapture = this;
}

LogCapture::~LogCapture() {
  std::lock_guard lock(gCaptureMutex);
  gCapture = previous_;
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(mutex_);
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
  std::lock_guard lock(gCaptureMutex);
  return gCapture != nullptr;
}

void systemLog(std::string_view subsystem, std::string_view category, SystemLogType type,
               std::string_view message) {
  {
    std::lock_guard lock(gCaptureMutex);
    if (gCapture != nullptr) {
      gCapture->add(LogRecord{std::string(subsystem), std::string(category), type,
                              std::string(message)});
      return;
    }
  }
  if (type == SystemLogType::Debug) return;
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
}

}  // namespace qb::platform
