// One stored directory attribute value: the compressed framing and the profile-information
// dictionary read from it. An expansion is exactly what its header claims and never above the
// cap; what is accepted holds no "CompressedData" that could have been expanded.
#include <quorbis/agent/DirectoryProfiles.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto expanded = BZip2Decompress(bytes)) {
    QB_FUZZ_CHECK(IsBZip2Compressed(bytes));
    const std::uint32_t claimed =
        bytes[4] | bytes[5] << 8 | bytes[6] << 16 | static_cast<std::uint32_t>(bytes[7]) << 24;
    QB_FUZZ_CHECK(expanded->size() == claimed);
    QB_FUZZ_CHECK(expanded->size() <= kBZip2FramedMaxLength);
    // Compressing again is slow for large inputs; small ones show the round trip as well.
    if (expanded->size() <= 64 * 1024) {
      auto again = BZip2Compress(*expanded);
      QB_FUZZ_CHECK(again && BZip2Decompress(*again) == expanded);
    }
  }
  const qb::plist::Data value(bytes);
  if (auto info = KYDataToProfileInfo(&value)) {
    const qb::plist::Value* compressed = info->find("CompressedData");
    if (compressed != nullptr && compressed->asData() != nullptr) {
      auto document = BZip2Decompress(compressed->asData()->bytes());
      QB_FUZZ_CHECK(!document || document->empty());
    }
    const qb::plist::Dictionary userData = GetUserDataForKYProfile(*info);
    QB_FUZZ_CHECK(userData.getString("ManagedSource") != nullptr);
  }
  return 0;
}
