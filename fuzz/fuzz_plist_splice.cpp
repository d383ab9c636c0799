// The splicer of binary property lists on arbitrary bytes, as a stored record. It either refuses
// them, appending nothing, or copies them so that the document reads back as the array holding
// what the reader makes of the record alone; the same with the value of "internalData" replaced.
#include <quorbis/foundation/PlistCodec.h>

#include <cstdint>
#include <vector>

#include "FuzzCheck.h"
#include "platform/plist/BinarySplice.h"

namespace {

using qb::plist::Array;
using qb::plist::Dictionary;
using qb::plist::Value;

void checkSpliced(std::vector<std::uint8_t> document, const qb::plist::ReadResult& alone,
                  const Value& expected) {
  const qb::plist::ReadResult spliced = qb::plist::readBinary(document);
  // A record the reader refuses only for sharing objects too often may be accepted; every other
  // accepted record reads back as it reads alone.
  if (!alone.has_value()) return;
  QB_FUZZ_CHECK(spliced.has_value());
  QB_FUZZ_CHECK(*spliced == Value(Dictionary{{"records", Array{expected}}}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const qb::plist::ReadResult alone = qb::plist::readBinary(input);

  qb::plist::BinaryArraySplicer plain("records");
  if (plain.append(input)) {
    QB_FUZZ_CHECK(plain.count() == 1);
    checkSpliced(plain.finish(), alone, alone ? *alone : Value());
  } else {
    QB_FUZZ_CHECK(plain.count() == 0);
  }

  const Dictionary userData{{"_installPending", 1}, {"note", "kept"}};
  const std::vector<std::uint8_t> replacement = *qb::plist::writeBinary(Value(userData));
  qb::plist::BinaryArraySplicer replacing("records");
  if (replacing.append(input, "internalData", replacement)) {
    QB_FUZZ_CHECK(alone.has_value() ? alone->isDictionary() : true);
    Value expected = alone ? *alone : Value();
    if (Dictionary* record = expected.asDictionary()) record->set("internalData", userData);
    checkSpliced(replacing.finish(), alone, expected);
    const std::string_view path[] = {"internalData", "_installPending"};
    // Read from the record alone, the number is the record's own.
    if (alone.has_value()) {
      const Dictionary* internal = alone->asDictionary()->getDictionary("internalData");
      const Value* pending = internal != nullptr ? internal->find("_installPending") : nullptr;
      const std::optional<double> read = qb::plist::binaryNumberAt(input, path);
      if (pending != nullptr && pending->isNumber()) {
        QB_FUZZ_CHECK(read.has_value() && *read == pending->numberOr(0));
      } else {
        QB_FUZZ_CHECK(!read.has_value());
      }
    }
  }
  return 0;
}
