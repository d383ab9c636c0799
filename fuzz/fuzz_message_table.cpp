// Message tables are files under the file-system root, and their texts become formats. Whatever a
// table holds, reading it keeps exactly its string entries, and filling any of its texts (or the
// raw input taken as a text) stays within the bound its conversions allow and never leaves a
// text without conversions changed.
#include <quorbis/foundation/PlistCodec.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "foundation/errors/MessageFormat.h"
#include "foundation/errors/MessageTables.h"

namespace {

void checkFormatting(std::string_view format) {
  const qb::plist::Value first("first argument");
  const qb::plist::Value second(qb::plist::Array{qb::plist::Value(1.5), qb::plist::Value()});
  const qb::plist::Value* arguments[] = {&first, &second};
  for (const char* language : {"en", "de"}) {
    const qb::detail::MessageLocale locale = qb::detail::messageLocaleFor(language);
    const std::string out = qb::detail::formatMessage(format, arguments, locale);
    const std::size_t widest = std::max({qb::detail::describeValue(first, locale).size(),
                                         qb::detail::describeValue(second, locale).size(),
                                         std::string_view("(null)").size()});
    const auto conversions =
        static_cast<std::size_t>(std::count(format.begin(), format.end(), '%'));
    QB_FUZZ_CHECK(out.size() <= format.size() + conversions * widest);
    if (conversions == 0) {
      QB_FUZZ_CHECK(out == format);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  checkFormatting(std::string_view(reinterpret_cast<const char*>(data), size));

  const auto table = qb::detail::parseStringTable(bytes);
  auto root = qb::plist::read(bytes);
  // A table exists exactly when the bytes are a dictionary, and it holds its string entries.
  QB_FUZZ_CHECK(table.has_value() == (root.has_value() && root->isDictionary()));
  if (!table) {
    return 0;
  }
  std::size_t strings = 0;
  for (const auto& entry : *root->asDictionary()) {
    if (entry.value.isString()) {
      ++strings;
      const auto found = table->find(entry.key);
      QB_FUZZ_CHECK(found != table->end());
      checkFormatting(found->second);
    }
  }
  QB_FUZZ_CHECK(table->size() <= strings);
  return 0;
}
