/*
 * Checks how the installed enrollment record is read from its property list cache, and how that
 * record decides whether an administrator may remove an enrollment profile. The fixture holds a
 * temporary root and writes the cache file under it, as raw text or as an encoded value.
 * QBGetInstalledConfigurationInfo and adminRemovalDisallowed take no path, so they reach the file
 * through the root in use. One test may rewrite the file between two checks, and each answer has
 * to follow what is on disk at that moment.
 */
#include <gtest/gtest.h>
#include <quorbis/enrollment/InstalledConfigurationInfo.h>
#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/profile/QBProfile.h>

#include <filesystem>

#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace {

using qb::plist::Array;
using qb::plist::Dictionary;
using qb::plist::Value;

// Copies the bytes one for one, so a binary property list with NUL bytes keeps its full length.
std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A temporary file-system root with helpers to lay down the record cache file.
class RecordCacheTest : public ::testing::Test {
 protected:
  std::filesystem::path cachePath() const {
    return root_ / "var/db/Quorbis/Settings/.cloudConfigRecordFound";
  }
  void writeCache(std::string_view contents) const {
    qb::testing::writeFile(cachePath(), contents);
  }
  // Encodes first and then goes through the text overload, so both forms land at the same path.
  void writeCache(const Value& value, qb::plist::Format format) const {
    writeCache(text(qb::plist::write(value, format).value()));
  }

  // Marks the profile as an enrollment profile but gives it no CloudConfiguration_Info, which is
  // what sends adminRemovalDisallowed to the installed record. The document's own flag is true, so
  // a false answer shows that the flag does not decide.
  static std::shared_ptr<QBProfile> enrollmentProfile() {
    Dictionary doc{{"PayloadUUID", "8E7E3F0A-7C55-4E0B-8F5A-0C1D2E3F4A5B"},
                   {"PayloadIdentifier", "com.example.enrollment"},
                   {"PayloadType", "Configuration"},
                   {"PayloadRemovalDisallowed", true},
                   {"PayloadContent",
                    Array{Dictionary{{"PayloadType", "com.zorvane.mdm"}, {"PayloadUUID", "M"}}}}};
    auto profile = QBProfile::initWithConfigurationProfileDictionary(&doc);
    profile->setUserData(Value("CloudConfiguration"), "ManagedSource");
    return profile;
  }

 private:
  // gtest builds a new fixture for each test, so a cache file written in one test does not reach
  // the next.
  qb::testing::TempRoot root_;
};

TEST_F(RecordCacheTest, ReadsTheRecordInEitherForm) {
  const Dictionary cache{{"CloudConfigProfile", Dictionary{{"IsMDMUnremovable", true}}}};
  for (auto format : {qb::plist::Format::Xml, qb::plist::Format::Binary}) {
    SCOPED_TRACE(qb::plist::formatName(format));
    writeCache(Value(cache), format);
    std::optional<Dictionary> info;
    EXPECT_TRUE(QBGetInstalledConfigurationInfo(&info));
    EXPECT_EQ(info, cache);
    EXPECT_TRUE(QBGetInstalledConfigurationInfo());
  }
}

TEST_F(RecordCacheTest, WhatIsNotADictionaryWithEntriesAnswersNo) {
  struct Case {
    const char* name;
    std::optional<std::string> contents;  // null: no file
    bool infoPresent;
  } cases[] = {
      {"missing file", std::nullopt, false},
      {"empty file", "", false},
      {"not a property list", "CloudConfigProfile = <<", false},
      {"an array", text(qb::plist::writeXml(Value(Array{Value("x")})).value()), false},
      {"a string", text(qb::plist::writeBinary(Value("record")).value()), false},
      {"truncated binary", "bplist00\xd1\x01\x02", false},
      {"an empty dictionary", text(qb::plist::writeXml(Value(Dictionary{})).value()), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the row before, without which the missing-file row would still find one.
    // Removing a path that does not exist is no error.
    std::filesystem::remove(cachePath());
    if (c.contents) writeCache(*c.contents);
    std::optional<Dictionary> info = Dictionary{{"stale", 1}};  // always overwritten
    EXPECT_FALSE(QBGetInstalledConfigurationInfo(&info));
    // The empty dictionary is the row where the two results part: the call answers false, yet info
    // holds a value. A caller must not take a filled info for a yes.
    EXPECT_EQ(info.has_value(), c.infoPresent);
    if (info) {
      EXPECT_TRUE(info->empty());
    }
  }
}

TEST_F(RecordCacheTest, AFolderAtThePathIsNoRecord) {
  std::filesystem::create_directories(cachePath());
  std::optional<Dictionary> info;
  EXPECT_FALSE(QBGetInstalledConfigurationInfo(&info));
  EXPECT_FALSE(info);
}

TEST_F(RecordCacheTest, EnrollmentProfileWithoutItsOwnInfoUsesTheInstalledRecord) {
  auto profile = enrollmentProfile();
  EXPECT_FALSE(profile->adminRemovalDisallowed());  // no file: removable

  writeCache(Value(Dictionary{{"CloudConfigProfile", Dictionary{{"IsMDMUnremovable", true}}}}),
             qb::plist::Format::Binary);
  EXPECT_TRUE(profile->adminRemovalDisallowed());

  // The file is a readable dictionary with an entry, but text in place of the inner dictionary
  // carries no flag.
  writeCache(Value(Dictionary{{"CloudConfigProfile", "unremovable"}}), qb::plist::Format::Xml);
  EXPECT_FALSE(profile->adminRemovalDisallowed());

  // Info that is not a dictionary tells nothing: the installed record decides.
  writeCache(Value(Dictionary{{"CloudConfigProfile", Dictionary{{"IsMDMUnremovable", 1}}}}),
             qb::plist::Format::Xml);
  profile->setUserData(Value("garbage"), "CloudConfiguration_Info");
  // The file stores the flag as the integer 1, which counts as true.
  EXPECT_TRUE(profile->adminRemovalDisallowed());

  // The record the profile was installed with wins over the one installed now.
  profile->setUserData(
      Value(Dictionary{{"CloudConfigProfile", Dictionary{{"IsMDMUnremovable", false}}}}),
      "CloudConfiguration_Info");
  // The file still says 1 here, so false can only come from the info stored with the profile.
  EXPECT_FALSE(profile->adminRemovalDisallowed());
}

}  // namespace
