// The user info of a distributed notification arrives from any process on the bus. It decodes to
// a dictionary or to `invalid_argument`, nothing else; a decoded dictionary posts again as it was
// (its binary form reads back equal).
#include <quorbis/foundation/PlistCodec.h>

#include <cstddef>
#include <cstdint>
#include <system_error>

#include "FuzzCheck.h"
#include "platform/notify/NotificationCenter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto decoded = qb::platform::notify::decodeUserInfo({data, size});
  if (!decoded) {
    QB_FUZZ_CHECK(decoded.error() == std::errc::invalid_argument);
    return 0;
  }
  const auto again = qb::plist::writeBinary(qb::plist::Value(*decoded));
  if (!again) return 0;  // values a reader accepts but the writer refuses (invalid UTF-8)
  const auto reread = qb::platform::notify::decodeUserInfo(*again);
  QB_FUZZ_CHECK(reread.has_value() || again->size() > qb::platform::notify::kMaxUserInfoBytes);
  if (reread) QB_FUZZ_CHECK(*reread == *decoded);
  return 0;
}
