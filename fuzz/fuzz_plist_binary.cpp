// The binary property-list reader on arbitrary bytes. It either refuses them with a message or
// gives a value that the binary writer can write, that reads back equal, and that writes again to
// the same bytes; reading with an owner (data pointing into the input) gives the same value.
#include <quorbis/foundation/PlistCodec.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const qb::plist::ReadResult first = qb::plist::readBinary(input);
  if (!first.has_value()) {
    QB_FUZZ_CHECK(!first.error().message.empty());
    return 0;
  }

  auto owned = std::make_shared<const std::vector<std::uint8_t>>(input.begin(), input.end());
  const qb::plist::ReadResult shared = qb::plist::readBinary(*owned, {}, owned);
  QB_FUZZ_CHECK(shared.has_value() && *shared == *first);

  const qb::plist::WriteResult written = qb::plist::writeBinary(*first);
  QB_FUZZ_CHECK(written.has_value());
  const qb::plist::ReadResult again = qb::plist::readBinary(*written);
  QB_FUZZ_CHECK(again.has_value());
  QB_FUZZ_CHECK(*again == *first);
  const qb::plist::WriteResult rewritten = qb::plist::writeBinary(*again);
  QB_FUZZ_CHECK(rewritten.has_value() && *rewritten == *written);
  return 0;
}
