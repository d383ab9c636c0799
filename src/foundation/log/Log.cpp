// The log call: the system log first, then the legacy copy.
#include "foundation/log/Log.h"

#include <cstdio>
#include <optional>
#include <string>

#include "foundation/log/ZEVLogging.h"
#include "platform/log/SystemLog.h"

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

namespace {
// Failure and Error share the default type here, although the legacy log tells them apart as
// levels 1 and 0.
platform::SystemLogType systemTypeOf(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return platform::SystemLogType::Debug;
    case LogLevel::Failure:
    case LogLevel::Error:
      return platform::SystemLogType::Default;
    case LogLevel::SystemError:
      return platform::SystemLogType::Error;
  }
  return platform::SystemLogType::Default;
}

// The first pass both formats and measures, since vsnprintf returns the full length even when it
// cuts the text. A length of 511 still fits the 512 bytes with its terminator; 512 needs the
// second pass. The first pass runs on a copy because it uses the argument list up, which leaves
// `args` for the second. A null format or a formatting error gives an empty string.
std::string formatMessage(const char* format, va_list args) QB_PRINTF_FORMAT(1, 0);
std::string formatMessage(const char* format, va_list args) {
  if (format == nullptr) return {};
  char small[512];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof small) {
    return std::string(small, static_cast<std::size_t>(n));
  }
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), format, args);
  big.resize(static_cast<std::size_t>(n));
  return big;
}
}  // namespace

void logMessageV(LogCategory category, LogLevel level, const char* format, va_list args) {
  const platform::SystemLogHandle& handle =
      category == LogCategory::Kestrin ? GetZEVLogging() : GetProvisioningLogging();
  const platform::SystemLogType type = systemTypeOf(level);
  // Formatted at most once, and only when someone will read it.
  std::optional<std::string> text;
  if (handle.accepts(type)) {
    text = formatMessage(format, args);
    handle.log(type, *text);
  }
  // The provisioning code writes to the system log alone: its lines never had a legacy form.
  if (category == LogCategory::ProvisioningProfiles) return;
  const int legacy = legacyLevel(level);
  // The switch is tested first, so with the legacy log turned off the debug settings are not
  // loaded from here.
  if (gZEVLogging_UseOldLogs.load(std::memory_order_relaxed) != 0 &&
      detail::legacyLogAccepts(legacy)) {
    // Reusing the text is also required for correctness: a long message has already used `args`
    // up, and the list cannot be walked again.
    if (!text) text = formatMessage(format, args);
    detail::sendToZEVLogText(legacy, *text, format);
  }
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
