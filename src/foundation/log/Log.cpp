// Placeholder until the system-log and legacy-log paths land: writes to standard error.
#include "foundation/log/Log.h"

#include <cstdio>

namespace qb {

int legacyLevel(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return 2;
    case LogLevel::Failure:
      return 1;
    case LogLevel::Error:
    case LogLevel::SystemError:
      return 0;
  }
  return 0;
}

void logMessageV(LogCategory, LogLevel level, const char* format, va_list args) {
  if (level == LogLevel::Debug) return;
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
}

void logMessage(LogLevel level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logMessageV(LogCategory::Kestrin, level, format, args);
  va_end(args);
}

void logMessageIn(LogCategory category, LogLevel level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logMessageV(category, level, format, args);
  va_end(args);
}

}  // namespace qb
