// A file of the local attribute store. What is accepted holds only arrays of simple values, and
// writes back to bytes that decode to the same attributes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "FuzzCheck.h"
#include "platform/directory/AttributeStore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto attributes = qb::platform::decodeAttributes(std::span(data, size));
  if (!attributes) return 0;
  for (const auto& [name, values] : *attributes) {
    QB_FUZZ_CHECK(!values.empty());
    for (const auto& value : values) QB_FUZZ_CHECK(!value.isArray() && !value.isDictionary());
  }
  const auto written = qb::platform::encodeAttributes(*attributes);
  QB_FUZZ_CHECK(qb::platform::decodeAttributes(written) == attributes);
  return 0;
}
