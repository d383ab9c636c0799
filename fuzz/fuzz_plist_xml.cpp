// The XML reader on outside bytes. Whatever it accepts, the writer must be able to write (the
// reader only builds what XML can carry), that output must read back as the same value, and
// writing that value again must give the same bytes: the writer's output is a fixed point.
#include <quorbis/foundation/PlistCodec.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "FuzzCheck.h"

namespace {

using qb::plist::Kind;
using qb::plist::Value;

// Value equality with dates taken to the whole second, the precision of the XML form.
bool sameToTheSecond(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Date:
      return std::floor(a.asDate()->secondsSinceReference) ==
             std::floor(b.asDate()->secondsSinceReference);
    case Kind::Array: {
      const auto& x = *a.asArray();
      const auto& y = *b.asArray();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!sameToTheSecond(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::Dictionary: {
      const auto& x = *a.asDictionary();
      const auto& y = *b.asDictionary();
      if (x.size() != y.size()) return false;
      for (const auto& entry : x) {
        const Value* other = y.find(entry.key);
        if (other == nullptr || !sameToTheSecond(entry.value, *other)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = qb::plist::readXml(std::span<const std::uint8_t>(data, size));
  if (!value) {
    QB_FUZZ_CHECK(!value.error().message.empty());
    return 0;
  }
  const auto written = qb::plist::writeXml(*value);
  QB_FUZZ_CHECK(written.has_value());
  const auto reread = qb::plist::readXml(*written);
  QB_FUZZ_CHECK(reread.has_value());
  QB_FUZZ_CHECK(sameToTheSecond(*value, *reread));
  const auto again = qb::plist::writeXml(*reread);
  QB_FUZZ_CHECK(again.has_value() && *again == *written);
  return 0;
}
