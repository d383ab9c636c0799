// Binary documents from other codecs' test suites, with the value each must read as (or
// "reject"), listed in tests/fixtures/plist/binary/conformance/EXPECTED.tsv.
//
// Values are written in a compact canonical form that the list and this test both produce:
// dictionaries with keys sorted by their hex UTF-8, strings and data as hex, reals by their bits,
// dates as microseconds since 2001.
#include <gtest/gtest.h>
#include <quorbis/foundation/PlistCodec.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace qb::plist {
namespace {

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string canonical(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "n";
    case Kind::Boolean:
      return *v.asBoolean() ? "b1" : "b0";
    case Kind::Integer: {
      const Integer i = *v.asInteger();
      return "i" + (i.isUnsigned() ? std::to_string(i.asUnsigned()) : std::to_string(i.asSigned()));
    }
    case Kind::Real: {
      std::uint64_t bits;
      std::memcpy(&bits, v.asReal(), 8);
      char buffer[17];
      std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(bits));
      return std::string("r") + buffer;
    }
    case Kind::Date:
      return "d" + std::to_string(std::llround(v.asDate()->secondsSinceReference * 1e6));
    case Kind::Data:
      return "x" + hex(v.asData()->view());
    case Kind::String:
      return "s" + hex(*v.asString());
    case Kind::Uid:
      return "u" + std::to_string(v.asUid()->value);
    case Kind::Array: {
      std::string out = "[";
      for (const Value& item : *v.asArray()) {
        if (out.size() > 1) out += ',';
        out += canonical(item);
      }
      return out + "]";
    }
    case Kind::Dictionary: {
      std::vector<std::pair<std::string, std::string>> entries;
      for (const auto& e : *v.asDictionary()) entries.emplace_back(hex(e.key), canonical(e.value));
      std::sort(entries.begin(), entries.end());
      std::string out = "{";
      for (const auto& [key, value] : entries) {
        if (out.size() > 1) out += ',';
        out += key + ":" + value;
      }
      return out + "}";
    }
  }
  return "?";
}

TEST(BinaryConformance, ReadsWhatOtherCodecsAgreeOnAndRejectsTheRest) {
  const std::vector<std::uint8_t> list =
      testing::readFixture("plist/binary/conformance/EXPECTED.tsv");
  std::istringstream lines(std::string(list.begin(), list.end()));
  std::string line;
  std::size_t files = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    const std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string name = line.substr(0, tab);
    const std::string expected = line.substr(tab + 1);
    SCOPED_TRACE(name);
    const auto bytes = testing::readFixture("plist/binary/conformance/" + name);
    const ReadResult r = readBinary(bytes);
    if (expected == "reject") {
      EXPECT_FALSE(r.has_value()) << canonical(*r);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().description();
      EXPECT_EQ(canonical(*r), expected);
      // What we read, we write and read back the same.
      const WriteResult written = writeBinary(*r);
      ASSERT_TRUE(written.has_value()) << written.error().description();
      const ReadResult again = readBinary(*written);
      ASSERT_TRUE(again.has_value()) << again.error().description();
      EXPECT_EQ(*again, *r);
    }
    ++files;
  }
  EXPECT_GT(files, 90u);
}

}  // namespace
}  // namespace qb::plist
