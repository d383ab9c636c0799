// The legacy debug log: a text log written by the library itself, silent unless an administrator
// drops a debug-settings file on the machine, and the system-log handles every message goes to.
//
// Debug settings live in "/Library/Managed Preferences/com.zorvane.ZEVDebug.plist", else in
// "/Library/Preferences/com.zorvane.ZEVDebug.plist" (both under the file-system root) and are read
// once per process. The log file is "Kestrin.log" in "/Library/Logs/Kestrin" (under the root) for
// the super-user and when collating, otherwise in "Library/Logs/Kestrin" of the user's home, which
// is resolved under the root as well. It is rolled into "Kestrin.log.0" ... ".9" when it has
// grown past 4 MiB by the time the process first writes to it.
#pragma once

#include <quorbis/foundation/Export.h>
#include <quorbis/foundation/PlistValue.h>
#include <quorbis/foundation/ZEVLogging.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log/SystemLog.h"

/// The legacy switch: on (1) unless the debug settings turn it off ("UseOldLogging").
extern std::atomic<std::int32_t> gZEVLogging_UseOldLogs;
/// The legacy filter: -1 not yet read, -3 off, -99 everything, otherwise a bit mask (0x100 lets
/// level 1 through, 0x200 level 2, 0x1000 level 5, 0x2000 level 6, 0x4000 level 7; level 0 always
/// passes).
extern std::atomic<std::int32_t> gDebugLevel;
/// Whether every process writes one system-wide log file.
extern std::atomic<std::int32_t> gCollateLogs;

/// The shared system-log handle: subsystem "com.zorvane.Kestrin", category "Kestrin".
const qb::platform::SystemLogHandle& GetZEVLogging();
/// The provisioning code's handle: the same subsystem, category "ProvisioningProfiles".
const qb::platform::SystemLogHandle& GetProvisioningLogging();

/// Writes one legacy line at legacy `level` (0 error, 1 failure, 2 debug; 5 to 7 are known to the
/// filter) when the debug settings let it through. `format` is always a literal of ours.
void SendToZEVLog(int level, const char* format, ...) QB_PRINTF_FORMAT(2, 3);

/// Loads the debug settings on the first call and returns the legacy filter (`gDebugLevel`).
int ReadDebugLevel();

/// Reads "UseOldLogging" once per process and sets the legacy switch from it.
void ZEVLoggingInit();

/// The legacy log stream, opened (and rolled) on the first call; standard output when the log
/// file cannot be opened. Never null.
FILE* dbout();

/// The local time as "Dec  5 09:03:07", in a buffer of the calling thread that the next call on
/// the same thread overwrites.
const char* dbtimestamp();

/// The guarded open of the log file: see `qb::platform::secureOpen`. A descriptor or -1.
int secure_open(const char* path, int flags, uid_t owner, mode_t mode);

namespace qb::detail {

/// The legacy line for text that was already formatted from `format`; `format` decides, as for
/// `SendToZEVLog`, whether anything is written after the prefix and whether a newline is added.
void sendToZEVLogText(int level, std::string_view text, const char* format);

/// What a debug-settings property list asks for, before anything is checked on disk.
struct DebugSettingsMeaning {
  bool isDictionary = false;
  /// "debugOutput" is missing or not a string (then `debugLevel` stays -3).
  bool badDebugOutput = false;
  std::int32_t debugLevel = -3;
  bool collateKeyPresent = false;
  /// "collateLogs" is the string "1"; the settings file's owner decides whether it counts.
  bool collateRequested = false;
  /// "collateColor", kept only when collating is requested.
  std::optional<std::string> collateColour;
  /// The legacy switch "UseOldLogging" asks for; nothing when it is absent or empty.
  std::optional<bool> useOldLogging;
};

/// Reads `settings` as a debug-settings file. Never fails: what it cannot use it ignores.
DebugSettingsMeaning interpretDebugSettings(const qb::plist::Value& settings);

/// Whether a message of legacy `level` would be written (loads the settings when needed).
bool legacyLogAccepts(int level);

/// Whether the legacy filter `debugLevel` lets a message of legacy `level` through.
bool legacyFilterPasses(int debugLevel, int level);

/// The integer a settings string stands for: leading white space, an optional sign and digits; 0 when
/// it starts with none; clamped to the 32-bit range.
std::int32_t legacyIntValue(std::string_view text);

/// The colour escape suffix ("0;34m"...) of ordinary lines of process `pid`.
const char* legacyColourForProcess(pid_t pid);

/// Formats a broken-down time as the log's time stamp into `buffer` (at least 100 bytes).
void formatLegacyTimestamp(int month, int day, int hour, int minute, int second, char* buffer);

}  // namespace qb::detail
