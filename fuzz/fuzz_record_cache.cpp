// The record cache file of device enrollment. It is a dictionary exactly when the generic reader
// sees one, and its "IsMDMUnremovable" verdict is the one an enrollment profile carrying it gets.
#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/profile/QBProfile.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "FuzzCheck.h"
#include "platform/base/FileSystemRoot.h"
#include "profile/inspect/Inspection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  qb::platform::setFileSystemRoot("/nonexistent/quorbis-fuzz-root");
  const auto bytes = std::span(data, size);
  const auto info = qb::inspect::recordCacheFromBytes(bytes);
  const auto generic = qb::plist::read(bytes);
  const bool isDictionary = generic.has_value() && generic.value().isDictionary();
  QB_FUZZ_CHECK(info.has_value() == isDictionary);
  if (!info) {
    QB_FUZZ_CHECK(!qb::inspect::enrollmentRecordIsMDMUnremovable(nullptr));
    return 0;
  }
  QB_FUZZ_CHECK(*info == *generic.value().asDictionary());

  const bool unremovable = qb::inspect::enrollmentRecordIsMDMUnremovable(&*info);
  if (unremovable) {
    const qb::plist::Dictionary* record = info->getDictionary("CloudConfigProfile");
    QB_FUZZ_CHECK(record != nullptr && record->contains("IsMDMUnremovable"));
  }
  auto profile = QBProfile::makeEmpty();
  profile->setUserData(qb::plist::Value("CloudConfiguration"), "ManagedSource");
  profile->setUserData(qb::plist::Value(*info), "CloudConfiguration_Info");
  QB_FUZZ_CHECK(profile->adminRemovalDisallowed() == unremovable);
  return 0;
}
