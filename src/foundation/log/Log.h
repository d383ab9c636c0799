// The log call: every diagnostic of the library goes through here.
//
// A message goes to the system log under subsystem "com.zorvane.Kestrin" (category "Kestrin", or
// "ProvisioningProfiles" for the provisioning code) when the log accepts its type, and then, when
// the legacy switch is on, to the legacy log with the matching legacy level.
//
// The format is always a literal of ours: text that arrives from outside is passed as an argument
// ("%s"), never as the format.
#pragma once

#include <quorbis/foundation/Export.h>

#include <cstdarg>

namespace qb {

/// The three levels the library speaks of. `Error` goes to the system log at its default type;
/// `SystemError` is an error that the system log records at its error type.
enum class LogLevel { Debug, Failure, Error, SystemError };

enum class LogCategory { Kestrin, ProvisioningProfiles };

/// The legacy level of a message of `level` (debug 2, failure 1, error 0).
int legacyLevel(LogLevel level);

void logMessage(LogLevel level, const char* format, ...) QB_PRINTF_FORMAT(2, 3);
void logMessageIn(LogCategory category, LogLevel level, const char* format, ...)
    QB_PRINTF_FORMAT(3, 4);
void logMessageV(LogCategory category, LogLevel level, const char* format, va_list args)
    QB_PRINTF_FORMAT(3, 0);

}  // namespace qb
