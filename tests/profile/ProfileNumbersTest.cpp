// The numbers of a profile document: "DurationUntilRemoval" gives the same removal date whether
// it is written as an integer or a real (a negative delay is due at once, never "never"), and
// "PayloadVersion" keeps its sign from the document through the store record and back.
#include <gtest/gtest.h>
#include <quorbis/profile/QBProfile.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

namespace {

using qb::plist::Array;
using qb::plist::Date;
using qb::plist::Dictionary;
using qb::plist::Integer;
using qb::plist::Value;

constexpr double kInstalledAt = 800000000.0;  // 2026-05-09, seconds since 2001
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// The longest delay, 2^64 - 1 seconds, as a double.
constexpr double kLongest = 18446744073709551615.0;

// Builds a complete, otherwise valid profile, so the value under test is the one thing that can
// alter the result. The key is set last and replaces a default of the same name.
Dictionary documentWith(std::string_view key, const Value& value) {
  Dictionary d{{"PayloadUUID", "9E0C-UUID"},
               {"PayloadIdentifier", "com.example.numbers"},
               {"PayloadType", "Configuration"},
               {"PayloadDisplayName", "Numbers"},
               {"PayloadContent",
                Array{Dictionary{{"PayloadType", "com.example.a"}, {"PayloadUUID", "P-1"}}}}};
  d.set(key, value);
  return d;
}

// One row of the delay table. A NaN in the delay column means that no removal date is expected,
// whereas a NaN in the duration column is an input like the others and counts as 0.
struct DelayCase {
  const char* name;
  Value duration;
  double delay;  // seconds after installation; NaN: the value is not a duration at all
};

class RemovalDelay : public testing::TestWithParam<DelayCase> {};

TEST_P(RemovalDelay, IntegersAndRealsGiveTheSameRemovalDate) {
  const DelayCase& c = GetParam();
  const Dictionary doc = documentWith("DurationUntilRemoval", c.duration);
  auto profile = QBProfile::initWithConfigurationProfileDictionary(&doc);
  ASSERT_NE(profile, nullptr);
  // Must be set before the removal date is asked for; without an installation date the delay would
  // count from the current time.
  profile->setInstallationDate(Date{kInstalledAt});
  const std::optional<Date> removal = profile->effectiveRemovalDate();
  // NaN compares unequal even to itself, so the marker has to be tested with isnan.
  if (std::isnan(c.delay)) {
    // A value of the wrong type is dropped altogether, not kept and ignored, so a later reader
    // does not find it either.
    EXPECT_FALSE(profile->userDataForKey("DurationUntilRemoval"));
    EXPECT_FALSE(removal);
    return;
  }
  // Kept as the document wrote it; only the date is computed from it.
  const std::optional<Value> kept = profile->userDataForKey("DurationUntilRemoval");
  ASSERT_TRUE(kept);
  // Comparing two NaN values with EXPECT_EQ would fail even when the value was kept correctly, so
  // this row checks for NaN on both sides.
  if (const double* r = c.duration.asReal(); r != nullptr && std::isnan(*r)) {
    EXPECT_TRUE(kept->asReal() != nullptr && std::isnan(*kept->asReal()));
  } else {
    // A duration of -1 stays -1 here, although the date is computed with a delay of 0.
    EXPECT_EQ(*kept, c.duration);
  }
  ASSERT_TRUE(removal);
  // For example, 3600 gives 800003600. The longest delay rounds to 2^64 as a double, where
  // neighbouring values are 4096 apart, so the added installation time still shows in the sum.
  EXPECT_DOUBLE_EQ(removal->secondsSinceReference, kInstalledAt + c.delay);
}

// Numbers are clamped to the range from 0 to the longest delay: -0.5 and negative infinity give 0,
// 1e300 gives the longest. Values that are not numbers are refused, even the text "3600" and the
// boolean true.
const DelayCase kDelays[] = {
    {"PositiveInteger", Value(3600), 3600},
    {"ZeroInteger", Value(0), 0},
    {"NegativeInteger", Value(-1), 0},
    {"LargeNegativeInteger", Value(-86400 * 365), 0},
    {"SmallestInteger", Value(std::numeric_limits<std::int64_t>::min()), 0},
    {"LargestSignedInteger", Value(std::numeric_limits<std::int64_t>::max()),
     9223372036854775807.0},
    {"LargestUnsignedInteger", Value(Integer::fromUnsigned(UINT64_MAX)), kLongest},
    {"PositiveReal", Value(90.5), 90.5},
    {"ZeroReal", Value(0.0), 0},
    {"NegativeZeroReal", Value(-0.0), 0},
    {"NegativeReal", Value(-0.5), 0},
    {"HugeNegativeReal", Value(-1e300), 0},
    {"HugeReal", Value(1e300), kLongest},
    {"InfiniteReal", Value(kInfinity), kLongest},
    {"NegativeInfiniteReal", Value(-kInfinity), 0},
    {"NaNReal", Value(kNaN), 0},
    {"Text", Value("3600"), kNaN},
    {"Boolean", Value(true), kNaN},
    {"Date", Value(Date{kInstalledAt + 60}), kNaN},
    {"List", Value(Array{Value(60)}), kNaN},
};

INSTANTIATE_TEST_SUITE_P(DurationUntilRemoval, RemovalDelay, testing::ValuesIn(kDelays),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(RemovalDelay, ANegativeDelayIsDueAtOnceAndStillYieldsToAnEarlierDate) {
  // Not yet installed: the delay counts from now, so a negative one has passed already.
  const Dictionary negative = documentWith("DurationUntilRemoval", Value(-3600));
  auto pending = QBProfile::initWithConfigurationProfileDictionary(&negative);
  ASSERT_NE(pending, nullptr);
  const auto now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::optional<Date> due = pending->effectiveRemovalDate();
  // The margin of 60 seconds allows for the time between the two clock readings. Applied
  // unclamped, -3600 would give a date an hour back and fail the lower bound.
  ASSERT_TRUE(due);
  EXPECT_LE(due->unixSeconds(), now + 60);
  EXPECT_GE(due->unixSeconds(), now - 60);

  // With an absolute date before the installation, that date wins over "at once".
  Dictionary both = documentWith("DurationUntilRemoval", Value(-1));
  // The delay of -1 is raised to 0 and falls on the installation date itself. The absolute date
  // lies 10 seconds before that, and the earlier of the two counts.
  both.set("RemovalDate", Date{kInstalledAt - 10});
  auto profile = QBProfile::initWithConfigurationProfileDictionary(&both);
  ASSERT_NE(profile, nullptr);
  profile->setInstallationDate(Date{kInstalledAt});
  ASSERT_TRUE(profile->effectiveRemovalDate());
  EXPECT_DOUBLE_EQ(profile->effectiveRemovalDate()->secondsSinceReference, kInstalledAt - 10);
}

// One row of the version table. An empty version means that the key is missing from the document,
// which is not the same input as a version of 0.
struct VersionCase {
  const char* name;
  std::optional<Value> version;
  std::int64_t expected;
};

class PayloadVersion : public testing::TestWithParam<VersionCase> {};

TEST_P(PayloadVersion, KeepsItsSignThroughTheStoreRecord) {
  const VersionCase& c = GetParam();
  // The 0 is a placeholder: the branch below either overwrites it with the row's value or removes
  // the key.
  Dictionary doc = documentWith("PayloadVersion", Value(0));
  if (c.version) {
    doc.set("PayloadVersion", *c.version);
  } else {
    doc.erase("PayloadVersion");
  }
  auto profile = QBProfile::initWithConfigurationProfileDictionary(&doc);
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(profile->profileVersion(), c.expected);

  // The record the store keeps, and the profile made from it again.
  const Dictionary record = profile->configurationProfileMutableDictionary();
  // A version of 0 is not written to the record. Nothing is lost, because a missing key reads back
  // as 0.
  if (c.expected == 0) {
    EXPECT_EQ(record.find("PayloadVersion"), nullptr);
  } else {
    ASSERT_NE(record.find("PayloadVersion"), nullptr);
    // The record holds the converted integer, not the document's own value: 2.9 is stored as 2.
    EXPECT_EQ(*record.find("PayloadVersion"), Value(c.expected));
  }
  // The way back from the store: an empty profile is filled from the record and must show the same
  // version, sign included.
  auto stored = QBProfile::makeEmpty();
  stored->setFromArchiverDictionary(&record);
  EXPECT_EQ(stored->profileVersion(), c.expected);
  // The provisioning route reads the original document and has to convert the version in the same
  // way.
  EXPECT_EQ(QBProfile::initForProvisioningProfile(&doc)->profileVersion(), c.expected);
}

// Out-of-range numbers go to the nearest 64-bit limit, so the largest unsigned value becomes the
// largest signed one instead of wrapping to -1. Reals are cut toward zero, so -2.9 gives -2, not
// -3. A boolean counts as a number here, unlike in the delay table, while text and NaN give 0.
const VersionCase kVersions[] = {
    {"Absent", std::nullopt, 0},
    {"Positive", Value(3), 3},
    {"Zero", Value(0), 0},
    {"Negative", Value(-1), -1},
    {"Smallest", Value(std::numeric_limits<std::int64_t>::min()),
     std::numeric_limits<std::int64_t>::min()},
    {"AboveTheSignedRange", Value(Integer::fromUnsigned(UINT64_MAX)),
     std::numeric_limits<std::int64_t>::max()},
    {"RealIsTruncated", Value(2.9), 2},
    {"NegativeRealIsTruncated", Value(-2.9), -2},
    {"HugeReal", Value(1e300), std::numeric_limits<std::int64_t>::max()},
    {"HugeNegativeReal", Value(-1e300), std::numeric_limits<std::int64_t>::min()},
    {"NaN", Value(kNaN), 0},
    {"Boolean", Value(true), 1},
    {"Text", Value("7"), 0},
};

// Row names need to be unique within this table only, so "Boolean" and "Text" may also occur among
// the delays.
INSTANTIATE_TEST_SUITE_P(Values, PayloadVersion, testing::ValuesIn(kVersions),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
