// Any property-list form in, the binary form out: whatever a reader accepts and the binary writer
// can write must read back from the binary form as an equal value.
#include <quorbis/foundation/PlistCodec.h>

#include <cstdint>

#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qb::plist::ReadResult value = qb::plist::read(std::span<const std::uint8_t>(data, size));
  if (!value.has_value()) {
    QB_FUZZ_CHECK(!value.error().message.empty());
    return 0;
  }
  const qb::plist::WriteResult written = qb::plist::writeBinary(*value);
  if (!written.has_value()) {
    QB_FUZZ_CHECK(!written.error().message.empty());
    return 0;
  }
  const qb::plist::ReadResult back = qb::plist::readBinary(*written);
  QB_FUZZ_CHECK(back.has_value());
  QB_FUZZ_CHECK(*back == *value);
  return 0;
}
