#include "foundation/settingsfile/CreatePListFromXMLFile.h"

#include <quorbis/foundation/Export.h>
#include <quorbis/foundation/PlistCodec.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/log/SystemLog.h"

namespace {

// A settings file is a few kilobytes; anything past this is not one, and reading it would only
// spend memory.
constexpr long kMaxSettingsFileSize = 16L * 1024 * 1024;

// Straight to the system log: the log call loads its own settings through this reader.
void logError(const char* format, ...) QB_PRINTF_FORMAT(1, 2);
void logError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  qb::platform::systemLog("com.zorvane.Kestrin", "Kestrin", qb::platform::SystemLogType::Error,
                          text);
}

// Sizes in the messages are ints; a larger one is shown as the largest int instead of wrapping.
int asMessageInt(long size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::optional<qb::plist::Value> CreatePListFromXMLFile(const char* path) {
  if (path == nullptr) return std::nullopt;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "rbe"));
  if (!file) {
    if (errno == EACCES || errno == EPERM) {
      logError("CreatePListFromXMLFile: Attempt to open \"%s\" failed.  Permissions error.", path);
    }
    return std::nullopt;
  }

  long size = -1;
  if (std::fseek(file.get(), 0, SEEK_END) == 0) size = std::ftell(file.get());
  std::rewind(file.get());
  if (size < 0 || size > kMaxSettingsFileSize) {
    // Not a size we can read (a directory, a device) or far too large for a settings file.
    logError("CreatePListFromXMLFile: unable to read %d bytes from file \"%s\".",
             asMessageInt(size < 0 ? 0 : size), path);
    return std::nullopt;
  }

  std::shared_ptr<std::vector<std::uint8_t>> buffer;
  try {
    buffer = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    logError("CreatePListFromXMLFile: malloc(%d) failed.", asMessageInt(size));
    return std::nullopt;
  }
  if (std::fread(buffer->data(), 1, buffer->size(), file.get()) != buffer->size()) {
    logError("CreatePListFromXMLFile: unable to read %d bytes from file \"%s\".",
             asMessageInt(size), path);
    return std::nullopt;
  }
  file.reset();

  // The buffer itself is the data the reader works on, so data values in the file share it.
  qb::plist::ReadResult result =
      qb::plist::read(std::shared_ptr<const std::vector<std::uint8_t>>(std::move(buffer)));
  if (!result) {
    logError("CreatePListFromXMLFile: VXPropertyListCreateFromXMLData says \"%s\".",
             result.error().description().c_str());
    return std::nullopt;
  }
  return std::move(*result);
}
