// The debug-settings file: whatever property list an administrator (or anyone who can write the
// settings folder) leaves there, reading it must not crash, and the level it yields must be the
// one the string stands for, as the C library reads integers.
#include <quorbis/foundation/PlistCodec.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "FuzzCheck.h"
#include "foundation/log/ZEVLogging.h"

namespace {

// An independent reading of a decimal setting: strtoll, clamped to 32 bits.
std::int32_t referenceIntValue(const std::string& text) {
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Any run of bytes is also a candidate setting string.
  const std::string raw(reinterpret_cast<const char*>(data), size);
  QB_FUZZ_CHECK(qb::detail::legacyIntValue(raw) == referenceIntValue(raw));

  const auto value = qb::plist::read(std::span<const std::uint8_t>(data, size));
  if (!value) return 0;
  const qb::detail::DebugSettingsMeaning meaning = qb::detail::interpretDebugSettings(*value);
  const qb::plist::Dictionary* dictionary = value->asDictionary();
  QB_FUZZ_CHECK(meaning.isDictionary == (dictionary != nullptr));
  if (dictionary == nullptr) {
    QB_FUZZ_CHECK(meaning.debugLevel == -3 && !meaning.collateRequested && !meaning.useOldLogging &&
                  !meaning.collateColour);
    return 0;
  }
  const std::string* output = dictionary->getString("debugOutput");
  QB_FUZZ_CHECK(meaning.badDebugOutput == (output == nullptr));
  QB_FUZZ_CHECK(meaning.debugLevel == (output ? referenceIntValue(*output) : -3));
  QB_FUZZ_CHECK(!meaning.collateColour || meaning.collateRequested);
  QB_FUZZ_CHECK(!meaning.collateRequested || *dictionary->getString("collateLogs") == "1");
  if (meaning.useOldLogging) {
    const std::string* useOld = dictionary->getString("UseOldLogging");
    QB_FUZZ_CHECK(useOld != nullptr && !useOld->empty());
    QB_FUZZ_CHECK(*meaning.useOldLogging == (referenceIntValue(*useOld) != 0));
  }
  return 0;
}
