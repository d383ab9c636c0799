/*
 * Reads the enrollment record cache from disk and answers questions about it. The file path is
 * placed under the file-system root, its bytes are parsed as a property list, and a result that is
 * not a dictionary is dropped.
 */
#include <quorbis/enrollment/InstalledConfigurationInfo.h>

#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/foundation/StorePaths.h>
#include <quorbis/foundation/ValueUtilities.h>

#include "platform/base/FileSystemRoot.h"
#include "platform/prefs/PreferenceStore.h"
#include "profile/inspect/Inspection.h"

using qb::plist::Dictionary;

namespace {

// The record cache as a real path under the file-system root.
std::string recordCacheFilePath() {
  return qb::platform::underRoot(QB_CloudConfigRecordFoundCacheFileLocation());
}

}  // namespace

namespace qb::inspect {

std::optional<Dictionary> recordCacheFromBytes(std::span<const std::uint8_t> bytes) {
  auto value = plist::read(bytes);
  if (!value.has_value()) {
    return std::nullopt;
  }
  if (Dictionary* dictionary = value.value().asDictionary()) {
    // The dictionary belongs to the local `value`, so it is moved out and no pointer into it
    // escapes.
    return std::move(*dictionary);
  }
  return std::nullopt;
}

bool enrollmentRecordIsMDMUnremovable(const Dictionary* info) {
  if (info == nullptr) {
    return false;
  }
  const Dictionary* record = info->getDictionary("CloudConfigProfile");
  if (record == nullptr) {
    return false;
  }
  return GetBoolFromNumber(record->find("IsMDMUnremovable"), false);
}

}  // namespace qb::inspect

bool QBGetInstalledConfigurationInfo(std::optional<Dictionary>* outInfo) {
  std::optional<Dictionary> info;
  // A missing file and an unreadable one (a folder, a FIFO, no permission) both mean no record.
  auto bytes = qb::platform::readFileContents(recordCacheFilePath());
  if (bytes.has_value() && bytes.value().has_value()) {
    info = qb::inspect::recordCacheFromBytes(*bytes.value());
  }
  // Taken before `info` is moved away below. An empty dictionary gives false here, yet is still
  // handed to the caller through `outInfo`.
  const bool hasEntries = info.has_value() && !info->empty();
  if (outInfo != nullptr) {
    *outInfo = std::move(info);
  }
  return hasEntries;
}
