// An activation record as the enrollment service or a record file gives it: accepted exactly when
// it is a dictionary within the size cap whose URLs are all https, and then equal to what the
// generic reader sees.
#include <quorbis/foundation/PlistCodec.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "FuzzCheck.h"
#include "cloudconfigd/RecordSource.h"
#include "enrollment/CloudConfigProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > qb::cloudconfigd::kMaxRecordBytes) return 0;
  const auto bytes = std::span(data, size);
  const auto record = qb::cloudconfigd::recordFromBytes(bytes, false);
  const auto generic = qb::plist::read(bytes);
  const bool isDictionary = generic.has_value() && generic.value().isDictionary();
  if (record.has_value()) {
    QB_FUZZ_CHECK(isDictionary);
    QB_FUZZ_CHECK(*record == *generic.value().asDictionary());
    // What is accepted without the loopback allowance is accepted with it.
    QB_FUZZ_CHECK(qb::cloudconfigd::recordFromBytes(bytes, true).has_value());
    return 0;
  }
  QB_FUZZ_CHECK(record.error().domain() == qb::enrollment::kCloudConfigErrorDomain);
  QB_FUZZ_CHECK(record.error().code() == qb::cloudconfigd::kErrorBadRecord ||
                record.error().code() == qb::cloudconfigd::kErrorUrlRefused);
  QB_FUZZ_CHECK(isDictionary == (record.error().code() == qb::cloudconfigd::kErrorUrlRefused));
  return 0;
}
