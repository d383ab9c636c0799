// The binary property-list reader on arbitrary bytes. It either refuses them with a message or
// gives a value that the binary writer can write, that reads back equal, and that writes again to
// the same bytes; reading with an owner (data pointing into the input) gives the same value.
// Reading the elements of one array of the top dictionary one at a time hands over exactly the
// elements the whole value holds there, and never succeeds where reading it whole fails.
#include <quorbis/foundation/PlistCodec.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "FuzzCheck.h"
#include "platform/plist/ArrayElements.h"

namespace {

// The elements under `key`, read one at a time, against `whole` (the value read whole, when it
// could be).
void checkElements(std::span<const std::uint8_t> input, std::string_view key,
                   const qb::plist::Value* whole) {
  std::vector<qb::plist::Value> seen;
  const auto streamed = qb::plist::visitBinaryArrayElements(
      input, key, [&](qb::plist::Value& element) { seen.push_back(std::move(element)); });
  const qb::plist::Dictionary* top = whole != nullptr ? whole->asDictionary() : nullptr;
  const qb::plist::Array* array = top != nullptr ? top->getArray(key) : nullptr;
  if (whole == nullptr) {
    QB_FUZZ_CHECK(!streamed || *streamed != qb::plist::ArrayVisit::Visited);
    QB_FUZZ_CHECK(!streamed || seen.empty());
    return;
  }
  QB_FUZZ_CHECK(streamed.has_value());
  if (array == nullptr) {
    QB_FUZZ_CHECK(*streamed == qb::plist::ArrayVisit::NotFound && seen.empty());
    return;
  }
  QB_FUZZ_CHECK(*streamed == qb::plist::ArrayVisit::Visited);
  QB_FUZZ_CHECK(seen == *array);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const qb::plist::ReadResult first = qb::plist::readBinary(input);
  if (!first.has_value()) {
    QB_FUZZ_CHECK(!first.error().message.empty());
    checkElements(input, "profilesarray", nullptr);
    return 0;
  }
  checkElements(input, "profilesarray", &*first);
  if (const qb::plist::Dictionary* top = first->asDictionary()) {
    for (const auto& entry : *top) checkElements(input, entry.key, &*first);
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
