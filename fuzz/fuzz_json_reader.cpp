// The JSON reader takes in a machine's own browser-policy file, which anyone with a text editor
// may have written. Property: a text is either refused with a reason and an offset inside it, or
// read into a value that has a JSON form which reads back to the same value.
#include <string_view>

#include "FuzzCheck.h"
#include "plutil/JsonReader.h"
#include "plutil/JsonWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = qb::plutil::readJson(text, qb::plutil::JsonReadLimits{1024 * 1024, 32});
  if (!read) {
    QB_FUZZ_CHECK(!read.error().reason.empty() && read.error().offset <= size);
    return 0;
  }
  auto written = qb::plutil::writeJson(*read);
  QB_FUZZ_CHECK(written.has_value());
  auto again = qb::plutil::readJson(*written, qb::plutil::JsonReadLimits{64 * 1024 * 1024, 32});
  QB_FUZZ_CHECK(again.has_value() && *again == *read);
  return 0;
}
