/*
 * Merges one request into a property-list file of sections and writes the whole file back. The
 * request is decoded and checked before the lock is taken; then the file is read, one section is
 * changed in a copy, and the result replaces the file atomically or removes it. Readers take the
 * same mutex as writers. A missing or damaged file counts as empty, whereas one that cannot be
 * read stops an update.
 */
#include "LoginWindowSettings.h"

#include <quorbis/foundation/PlistCodec.h>

#include <mutex>
#include <string>

#include "AgentFolders.h"
#include "foundation/log/Log.h"

namespace qb::agentd {
namespace {

// The settings are small; a file larger than this was not written by us.
constexpr std::size_t kMaxSettingsBytes = 1024 * 1024;

// Requests are read-modify-write of one file: one at a time.
std::mutex& settingsMutex() {
  // A function-local static is constructed on first use, and C++ makes that safe when two threads
  // arrive together.
  static std::mutex mutex;
  return mutex;
}

// Nothing means the read itself failed, and the updater must then stop: going on with an empty
// dictionary would overwrite settings that may still be there.
std::optional<plist::Dictionary> readSettings(const platform::fs::SafeFolder& folder) {
  auto bytes = folder.readFile(kLoginWindowSettingsFile, kMaxSettingsBytes);
  if (!bytes) {
    logMessage(LogLevel::Error, "agentd: login-window settings cannot be read: %s",
               bytes.error().message().c_str());
    return std::nullopt;
  }
  if (!*bytes) return plist::Dictionary{};
  auto value = plist::read(**bytes);
  if (!value || !value->isDictionary()) {
    // A damaged file must not block every later request: start over, and say so.
    logMessage(LogLevel::Error, "agentd: login-window settings file is damaged; starting afresh");
    return plist::Dictionary{};
  }
  return std::move(*value->asDictionary());
}

}  // namespace

std::int32_t updateManagedLoginWindowSettings(std::string_view key, std::string_view second,
                                              std::string_view third,
                                              std::span<const std::uint8_t> settingsBytes) {
  if (key.empty()) {
    logMessage(LogLevel::Failure, "agentd: login-window settings refused: no key");
    return kFileStatusBadRequest;
  }
  // Stays empty when no buffer came, which further down means "remove the section" if `second` is
  // empty too.
  plist::Dictionary given;
  if (!settingsBytes.empty()) {
    auto value = plist::read(settingsBytes);
    if (!value || !value->isDictionary()) {
      logMessage(LogLevel::Failure, "agentd: login-window settings refused: not a dictionary");
      return kFileStatusBadRequest;
    }
    given = std::move(*value->asDictionary());
  }

  // Held from the read to the write. Otherwise two requests could both start from the same
  // contents and the later write would lose the earlier change.
  std::lock_guard lock(settingsMutex());
  auto folder = openAgentFolder(kSettingsFolderPath);
  if (!folder) {
    logMessage(LogLevel::Error, "agentd: login-window settings: settings folder unusable: %s",
               folder.error().message().c_str());
    return kFileStatusFailed;
  }
  auto settings = readSettings(*folder);
  if (!settings) return kFileStatusFailed;

  // Works on a copy, which starts out empty when the section does not exist yet.
  plist::Dictionary section;
  if (const auto* existing = settings->getDictionary(key)) section = *existing;
  // A named entry takes precedence: when `second` is given, the dictionary is checked for form but
  // its entries are not used.
  if (!second.empty()) {
    if (third.empty()) {
      section.erase(second);
    } else {
      section.set(second, plist::Value(std::string(third)));
    }
  } else if (given.empty()) {
    section.clear();
  } else {
    // Merges instead of replacing: a section {a: 1, b: 2} given {b: 3, c: 4} becomes {a: 1, b: 3,
    // c: 4}.
    for (const auto& entry : given) section.set(entry.key, entry.value);
  }
  // Covers both the removal of the last entry and the removal of a whole section.
  if (section.empty()) {
    settings->erase(key);
  } else {
    settings->set(key, plist::Value(std::move(section)));
  }

  if (settings->empty()) {
    if (auto removed = folder->removeFile(kLoginWindowSettingsFile); !removed) {
      logMessage(LogLevel::Error, "agentd: login-window settings cannot be removed: %s",
                 removed.error().message().c_str());
      return kFileStatusFailed;
    }
    return 0;
  }
  // Values that cannot be written as XML count as a bad request, not as a file failure. The file
  // has not been touched at this point.
  const auto xml = plist::writeXml(plist::Value(std::move(*settings)));
  if (!xml) {
    logMessage(LogLevel::Failure, "agentd: login-window settings refused: %s",
               xml.error().description().c_str());
    return kFileStatusBadRequest;
  }
  if (auto written = folder->writeFileAtomically(kLoginWindowSettingsFile, *xml, 0644); !written) {
    logMessage(LogLevel::Error, "agentd: login-window settings cannot be written: %s",
               written.error().message().c_str());
    return kFileStatusFailed;
  }
  return 0;
}

// An unusable folder, a failed read and a missing file all give an empty dictionary here, so a
// caller that must tell them apart cannot use this function.
plist::Dictionary readManagedLoginWindowSettings() {
  std::lock_guard lock(settingsMutex());
  auto folder = openAgentFolder(kSettingsFolderPath);
  if (!folder) return {};
  return readSettings(*folder).value_or(plist::Dictionary{});
}

}  // namespace qb::agentd
