/*
 * Writes the legacy text log and decides, from a debug-settings file, whether and where it is
 * written. A line passes through `ReadDebugLevel`, which loads the settings while the filter still
 * holds -1, then through `legacyFilterPasses`, and ends in the stream that `dbout` opens on first
 * use. The filter, the collate flag and the legacy switch are atomics, so they can be tested
 * without the lock; the stream, the thread table and the colour are used under one recursive
 * mutex. `ZEVLoggingInit` reads the same settings separately, for the legacy switch alone.
 */
#include "foundation/log/ZEVLogging.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "foundation/log/ZEVLoggingTesting.h"
#include "foundation/settingsfile/CreatePListFromXMLFile.h"
#include "platform/base/FileSystemRoot.h"
#include "platform/log/LogFiles.h"
#include "platform/log/LogHost.h"

#ifndef QUORBIS_VERSION_STRING
#define QUORBIS_VERSION_STRING "0"
#endif

std::atomic<std::int32_t> gZEVLogging_UseOldLogs{1};
std::atomic<std::int32_t> gDebugLevel{-1};
std::atomic<std::int32_t> gCollateLogs{0};

namespace {

namespace fs = std::filesystem;

constexpr const char* kManagedSettingsPath =
    "/Library/Managed Preferences/com.zorvane.ZEVDebug.plist";
constexpr const char* kSettingsPath = "/Library/Preferences/com.zorvane.ZEVDebug.plist";
constexpr const char* kSharedLogDirectory = "/Library/Logs/Kestrin";
constexpr const char* kUserLogDirectory = "/Library/Logs/Kestrin";  // under the home
constexpr std::uintmax_t kRollThreshold = 4194304;
constexpr int kRolledCopies = 10;
constexpr std::size_t kThreadTableSize = 20;
#define QB_ESC "\x1b"  // the escape byte that starts a terminal colour sequence
constexpr const char* kEscape = QB_ESC;

constexpr qb::platform::SystemLogHandle kKestrinLog("com.zorvane.Kestrin", "Kestrin");
constexpr qb::platform::SystemLogHandle kProvisioningLog("com.zorvane.Kestrin",
                                                         "ProvisioningProfiles");

// Everything below is guarded by gLegacyMutex. It is recursive because the settings are read on
// the first legacy line, and reading them writes to the log stream, which opens it.
std::recursive_mutex gLegacyMutex;
// Set only when collating has been granted. Its presence is what turns colours on; the code that
// writes a line does not look at the text.
std::optional<std::string> gDebugCollateColor;
// The first `gThreadCount` entries are in use, and an entry stays after its thread has ended.
std::array<std::pair<pid_t, std::int32_t>, kThreadTableSize> gThreadTable{};
std::size_t gThreadCount = 0;
FILE* gLogStream = nullptr;
bool gWarnedRoll = false;
bool gLoggingInitDone = false;

void logFileProblem(const std::string& text) {
  kKestrinLog.log(qb::platform::SystemLogType::Error, text);
}

std::string formatted(const char* format, ...) QB_PRINTF_FORMAT(1, 2);
std::string formatted(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return {};
  return std::string(buffer, std::min(static_cast<std::size_t>(n), sizeof buffer - 1));
}

// The path travels with the value because `ReadDebugLevel` must check the owner of the very file
// that supplied the settings before it allows collating.
struct DebugSettings {
  qb::plist::Value value;
  std::string path;  // the file it was read from, resolved under the root
};

// The managed file first; the other one only when the managed one cannot be read.
std::optional<DebugSettings> readDebugSettings() {
  for (const char* path : {kManagedSettingsPath, kSettingsPath}) {
    std::string resolved = qb::platform::underRoot(path);
    if (auto value = CreatePListFromXMLFile(resolved.c_str())) {
      return DebugSettings{std::move(*value), std::move(resolved)};
    }
  }
  return std::nullopt;
}

// Looks at the name itself without following a link, so a dangling symbolic link counts as taken.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

void warnRollOnce() {
  if (gWarnedRoll) return;
  gWarnedRoll = true;
  logFileProblem("Couldn't roll logfile; continuing to append to existing ZEVDebug logfile.\n");
}

// Moves an over-sized log file aside into the lowest free copy (making room by dropping the
// oldest when all ten exist) and opens a fresh file in its place. The stream is set only when the
// fresh file could be made.
FILE* rollIfNeeded(const std::string& file, uid_t owner) {
  std::error_code ec;
  // A null result tells `openLogStream` to append to the path instead; a missing file, a symbolic
  // link and a file still small enough all end that way.
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return nullptr;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec || size <= kRollThreshold) return nullptr;

  const auto copy = [&file](int n) { return file + "." + std::to_string(n); };
  int free = -1;
  for (int n = 0; n < kRolledCopies; ++n) {
    if (!exists(copy(n))) {
      free = n;
      break;
    }
  }
  if (free < 0) {
    // Lower numbers are older. With all ten taken, ".0" is deleted and the others move down one,
    // from ".1" to ".0" up to ".9" to ".8". The order matters because a rename replaces its
    // target: going upwards, each target has just been vacated.
    if (fs::remove(copy(0), ec) && !ec) {
      for (int n = 1; n < kRolledCopies; ++n) fs::rename(copy(n), copy(n - 1), ec);
    }
    // If ".9" is still there, making room failed; renaming the log now would overwrite the newest
    // copy, so the log stays in place and keeps growing.
    if (exists(copy(kRolledCopies - 1))) {
      warnRollOnce();
      return nullptr;
    }
    free = kRolledCopies - 1;
  }

  fs::rename(file, copy(free), ec);
  if (ec) {
    warnRollOnce();
    return nullptr;
  }
  qb::platform::setModeNoFollow(copy(free).c_str(), 0640);
  // A successful roll arms the warning again, so a later failure is reported once more.
  gWarnedRoll = false;
  // The fresh file starts with access for its owner alone; `openLogStream` sets the final mode and
  // owner through the descriptor.
  const int fd = secure_open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, owner, 0600);
  if (fd < 0) {
    logFileProblem(formatted("Unable to create Kestrin log file (%d).\n", errno));
    return nullptr;
  }
  FILE* stream = ::fdopen(fd, "a");
  if (stream == nullptr) ::close(fd);
  return stream;
}

void writeHeader(FILE* stream) {
  const std::string_view name = qb::platform::programName();
  const std::string_view version = QUORBIS_VERSION_STRING;
  if (!name.empty() && !version.empty()) {
    const std::string joined = std::string(name) + "-" + std::string(version);
    const std::string build = qb::platform::systemBuildVersion();
    std::fprintf(stream,
                 "============================= %s (%s) (pid %d) starting %s "
                 "======================\n",
                 joined.c_str(), build.c_str(), static_cast<int>(qb::platform::currentProcessId()),
                 dbtimestamp());
  } else {
    std::fprintf(stream, "%s\n", std::string(100, '=').c_str());
  }
}

// A failure returns standard output rather than null, and `dbout` keeps whatever comes back, so a
// failed open is not retried on later lines. The directory is chosen from `gCollateLogs` as it
// stands at this moment; changing the flag afterwards does not move an open log.
FILE* openLogStream() {
  const qb::platform::LogIdentity identity = qb::platform::currentLogIdentity();
  if (!identity.account || !identity.account->home) {
    logFileProblem("getpwuid() result invalid.\n");
    return stdout;
  }
  const qb::platform::UserAccount& account = *identity.account;
  const bool collate = gCollateLogs.load() != 0;

  std::string directory;
  if (identity.effectiveUid == 0 || collate) {
    directory = qb::platform::underRoot(kSharedLogDirectory);
  } else {
    const std::string& home = *account.home;
    if (home.empty() || home.front() != '/') {
      logFileProblem("unable to create user log directory.\n");
      return stdout;
    }
    // Home folders, like every other absolute path, live under the file-system root.
    directory = qb::platform::underRoot(home + kUserLogDirectory);
  }

  std::error_code ec;
  if (!fs::is_directory(directory, ec)) {
    // A Linux home has no "Library/Logs" of its own, so the missing parents are made too.
    if (auto made = qb::platform::makeDirectories(directory, 0755); !made) {
      logFileProblem(
          formatted("mkdir failed on %s =  %d.\n", directory.c_str(), made.error().value()));
      return stdout;
    }
  }

  const std::string file = directory + "/Kestrin.log";
  FILE* stream = rollIfNeeded(file, identity.effectiveUid);
  if (stream == nullptr) {
    const int fd = qb::platform::openForAppendNoFollow(file.c_str());
    if (fd < 0) return stdout;
    stream = ::fdopen(fd, "a");
    if (stream == nullptr) {
      ::close(fd);
      return stdout;
    }
  }

  // Changed through the descriptor, so a link swapped in for the path cannot redirect them.
  if (collate) {
    const std::optional<gid_t> admins = qb::platform::administratorsGroup();
    qb::platform::setModeAndOwner(::fileno(stream), 0662, 0,
                                  admins ? *admins : static_cast<gid_t>(-1));
  } else {
    qb::platform::setModeAndOwner(::fileno(stream), 0660, account.uid, account.gid);
  }

  ::setvbuf(stream, nullptr, _IOLBF, 0);
  writeHeader(stream);
  return stream;
}

// 0 on the main thread; other threads get 1, 2... in the order they first log, up to the size of
// the table, and 99 after that.
std::int32_t threadNumber() {
  if (qb::platform::onMainThread()) return 0;
  const pid_t self = qb::platform::currentThreadId();
  for (std::size_t i = 0; i < gThreadCount; ++i) {
    if (gThreadTable[i].first == self) return gThreadTable[i].second;
  }
  // Numbers start at 1 because 0 belongs to the main thread: the twentieth other thread gets 20,
  // and the next one 99 without an entry.
  if (gThreadCount < kThreadTableSize) {
    const auto number = static_cast<std::int32_t>(gThreadCount + 1);
    gThreadTable[gThreadCount++] = {self, number};
    return number;
  }
  return 99;
}

void writePrefix(FILE* out, int level, int debugLevel) {
  const char* stamp = dbtimestamp();
  const int pid = static_cast<int>(qb::platform::currentProcessId());
  const int thread = threadNumber();
  const bool colour = gDebugCollateColor.has_value();
  // An error or failure line is coloured from before the time stamp, whereas an ordinary line
  // keeps its stamp plain and colours what follows by process: pid 4321 on the main thread gives
  // "[4321:0]:+" and then the "1;36m" colour. A filter value of 1 gives error lines the ordinary
  // form too.
  if (level == 0 && debugLevel != 1) {
    std::fprintf(out, "%s%s%s[%d:%d]:+**************** ", colour ? kEscape : "",
                 colour ? "[0;31m" : "", stamp, pid, thread);
  } else if (level == 1 && debugLevel != 1) {
    std::fprintf(out, "%s%s%s[%d:%d]:+:::::::::::::::: ", colour ? kEscape : "",
                 colour ? "[1;33m" : "", stamp, pid, thread);
  } else if (!colour) {
    std::fprintf(out, "%s[%d:%d]:+", stamp, pid, thread);
  } else {
    std::fprintf(out, "%s[%d:%d]:+%s%s", stamp, pid, thread, QB_ESC "[",
                 qb::detail::legacyColourForProcess(pid));
  }
}

}  // namespace

namespace qb::detail {

bool legacyFilterPasses(int debugLevel, int level) {
  // The special negative values need their own tests because their bit patterns would also work as
  // masks: -3 has all the bits tested below set. For -2 only level 5 is shut out here, and levels
  // 1, 2, 6 and 7 then pass by its bits. A plain mask of 0x300 passes levels 1 and 2 besides level
  // 0.
  if (debugLevel == -3) return false;
  if (level == 5 && debugLevel == -2) return false;
  if (level == 0 || debugLevel == -99) return true;
  const auto mask = static_cast<std::uint32_t>(debugLevel);
  switch (level) {
    case 1:
      return (mask & 0x100) != 0;
    case 2:
      return (mask & 0x200) != 0;
    case 5:
      return (mask & 0x1000) != 0;
    case 6:
      return (mask & 0x2000) != 0;
    case 7:
      return (mask & 0x4000) != 0;
    default:
      return false;
  }
}

std::int32_t legacyIntValue(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  // Reading stops at the first other character, so "12abc" gives 12. The 64-bit value has room for
  // the step that leaves the 32-bit range: "3000000000" ends as 2147483647, and "-2147483648" is
  // kept exactly.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<std::int64_t>(INT32_MAX) + 1) break;  // clamped below either way
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

const char* legacyColourForProcess(pid_t pid) {
  static constexpr const char* kColours[] = {"0;34m", "1;36m", "0;37m", "1;35m", "0;35m",
                                             "0;32m", "0;36m", "0;33m", "1;37m", "1;33m"};
  // C++ gives a negative remainder for a negative pid, so its sign is turned round to keep the
  // index within 0 to 9.
  const auto digit = static_cast<std::size_t>((pid < 0 ? -(pid % 10) : pid % 10));
  return kColours[digit];
}

void formatLegacyTimestamp(int month, int day, int hour, int minute, int second, char* buffer) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* name = month >= 0 && month < 12 ? kMonths[month] : "???";
  std::snprintf(buffer, 100, "%.3s%3d %.2d:%.2d:%.2d", name, day, hour, minute, second);
}

DebugSettingsMeaning interpretDebugSettings(const qb::plist::Value& settings) {
  DebugSettingsMeaning meaning;
  const qb::plist::Dictionary* dictionary = settings.asDictionary();
  if (dictionary == nullptr) return meaning;
  meaning.isDictionary = true;
  if (const std::string* output = dictionary->getString("debugOutput")) {
    meaning.debugLevel = legacyIntValue(*output);
  } else {
    meaning.badDebugOutput = true;
  }
  if (const qb::plist::Value* collate = dictionary->find("collateLogs")) {
    meaning.collateKeyPresent = true;
    // Only the string "1" asks for collating; a numeric 1 leaves the key present but not
    // requested, and the colour is then dropped.
    meaning.collateRequested = collate->isString() && *collate->asString() == "1";
    const std::string* colour = dictionary->getString("collateColor");
    if (meaning.collateRequested && colour != nullptr) meaning.collateColour = *colour;
  }
  const std::string* useOld = dictionary->getString("UseOldLogging");
  if (!dictionary->empty() && useOld != nullptr && !useOld->empty()) {
    // "0" turns the legacy switch off, and so does text without leading digits such as "no",
    // because it converts to 0.
    meaning.useOldLogging = legacyIntValue(*useOld) != 0;
  }
  return meaning;
}

bool legacyLogAccepts(int level) { return legacyFilterPasses(ReadDebugLevel(), level); }

void sendToZEVLogText(int level, std::string_view text, const char* format) {
  if (gDebugLevel.load() == -3) return;  // the common case: no settings, nothing to do
  std::lock_guard lock(gLegacyMutex);
  // The filter is asked under the lock because a caller may arrive without having asked, and the
  // lock is held to the end of the line so that lines from different threads do not mix.
  const int debugLevel = ReadDebugLevel();
  if (!legacyFilterPasses(debugLevel, level)) return;

  FILE* out = dbout();
  writePrefix(out, level, debugLevel);
  const bool hasFormat = format != nullptr && format[0] != '\0';
  if (hasFormat) std::fwrite(text.data(), 1, text.size(), out);
  if (gDebugCollateColor) std::fputs(QB_ESC "[0m", out);
  if (!hasFormat || format[std::strlen(format) - 1] != '\n') std::fputc('\n', out);
}

void resetZEVLoggingForTesting() {
  std::lock_guard lock(gLegacyMutex);
  gZEVLogging_UseOldLogs = 1;
  gDebugLevel = -1;
  gCollateLogs = 0;
  gDebugCollateColor.reset();
  gThreadTable = {};
  gThreadCount = 0;
  // Standard output is only borrowed as a fallback, so it is left open.
  if (gLogStream != nullptr && gLogStream != stdout) std::fclose(gLogStream);
  gLogStream = nullptr;
  gWarnedRoll = false;
  gLoggingInitDone = false;
}

}  // namespace qb::detail

const qb::platform::SystemLogHandle& GetZEVLogging() { return kKestrinLog; }

const qb::platform::SystemLogHandle& GetProvisioningLogging() { return kProvisioningLog; }

void SendToZEVLog(int level, const char* format, ...) {
  // Formatting is skipped only when the log is known to be off; otherwise the text is built first
  // and the level is judged in `sendToZEVLogText`.
  if (gDebugLevel.load() == -3) return;
  std::string text;
  if (format != nullptr && format[0] != '\0') {
    va_list args;
    va_start(args, format);
    char small[512];
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
      text.assign(small, static_cast<std::size_t>(n));
    } else if (n >= 0) {
      text.resize(static_cast<std::size_t>(n) + 1);
      std::vsnprintf(text.data(), text.size(), format, args);
      text.resize(static_cast<std::size_t>(n));
    }
    va_end(args);
  }
  qb::detail::sendToZEVLogText(level, text, format);
}

int ReadDebugLevel() {
  const int current = gDebugLevel.load();
  if (current != -1) return current;
  std::lock_guard lock(gLegacyMutex);
  // Another thread may have loaded the settings while this one waited for the mutex, so the value
  // is tested again.
  if (gDebugLevel.load() != -1) return gDebugLevel.load();

  // Set first, so that anything logged while the settings are read finds the log off.
  gDebugLevel = -3;
  const std::optional<DebugSettings> settings = readDebugSettings();
  // Leaving early keeps the -3 stored above, so without usable settings the files are not looked
  // for again. Until a level is stored, other threads also see -3 and drop their legacy lines
  // instead of waiting.
  if (!settings) return -3;
  const qb::detail::DebugSettingsMeaning meaning =
      qb::detail::interpretDebugSettings(settings->value);
  if (!meaning.isDictionary) return -3;

  if (meaning.badDebugOutput) {
    std::fputs("******* ReadDebugLevel -bad key\n", dbout());
  } else {
    gDebugLevel = meaning.debugLevel;
  }
  if (meaning.collateRequested) {
    // Collating makes every process, the super-user's too, write one shared file, so only a
    // settings file that the super-user owns may ask for it. A symbolic link counts as not
    // owned: its target is not what the check looked at.
    const std::optional<uid_t> owner = qb::platform::regularFileOwner(settings->path.c_str());
    if (!owner || *owner != 0) {
      gCollateLogs = 0;
      std::fputs(
          "ReadDebugLevel unable to collate logs because permissions on debug file is not "
          "root owned\n",
          dbout());
    } else {
      gCollateLogs = 1;
      gDebugCollateColor = meaning.collateColour;
    }
  } else if (meaning.collateKeyPresent) {
    gCollateLogs = 0;
  }
  // The collate flag is settled before these lines because, when the log is not open yet, this
  // call to `dbout` opens it and picks the directory from the flag.
  std::fprintf(dbout(), "ReadDebugLevel gDebugLevel = %d\n", gDebugLevel.load());
  std::fprintf(dbout(), "ReadDebugLevel gCollateLogs = %d\n", gCollateLogs.load());
  return gDebugLevel.load();
}

void ZEVLoggingInit() {
  std::lock_guard lock(gLegacyMutex);
  if (gLoggingInitDone) return;
  // Marked done before the settings are read, so a nested call on this thread returns at once, and
  // a missing file is not tried again.
  gLoggingInitDone = true;
  const std::optional<DebugSettings> settings = readDebugSettings();
  if (!settings) return;
  const qb::detail::DebugSettingsMeaning meaning =
      qb::detail::interpretDebugSettings(settings->value);
  if (meaning.useOldLogging) gZEVLogging_UseOldLogs = *meaning.useOldLogging ? 1 : 0;
}

// Storing -3 rather than -1 matters: `ReadDebugLevel` loads the settings only from -1, so a later
// call does not turn the log back on.
void DisableZEVDebug() { gDebugLevel = -3; }

FILE* dbout() {
  std::lock_guard lock(gLegacyMutex);
  if (gLogStream == nullptr) gLogStream = openLogStream();
  return gLogStream;
}

const char* dbtimestamp() {
  thread_local char buffer[100];
  const time_t now = ::time(nullptr);
  struct tm local {};
  // When the time cannot be converted the stamp is empty, and the line carries only its process
  // and thread numbers.
  if (::localtime_r(&now, &local) == nullptr) {
    buffer[0] = '\0';
    return buffer;
  }
  qb::detail::formatLegacyTimestamp(local.tm_mon, local.tm_mday, local.tm_hour, local.tm_min,
                                    local.tm_sec, buffer);
  return buffer;
}

int secure_open(const char* path, int flags, uid_t owner, mode_t mode) {
  return qb::platform::secureOpen(path, flags, owner, mode);
}
