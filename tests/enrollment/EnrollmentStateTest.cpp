/*
 * Checks the decisions that the library takes from small files in the sandbox settings directory.
 * One test stores an activation state and compares the calls that reach the recording job control
 * with the expected removal of the reminder job; the other sets combinations of flag files and
 * asks whether a user should enroll. Both are tables whose rows share one sandbox, so each round
 * first clears what the last one left.
 */
#include <quorbis/enrollment/ActivationRecord.h>

#include <gmock/gmock.h>

#include "EnrollmentFixture.h"
#include "support/FakeUserDirectory.h"

namespace qb::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The three calls that make up a removal, in the order they must come: switch the job off, unload
// its definition, then remove it by label.
const char* const kRemoval[] = {
    "disable-job com.zorvane.KestrinAgent.enrollagent",
    "tool unload /System/Library/LaunchAgents/com.zorvane.KestrinAgent.enrollagent.plist",
    "tool remove -w com.zorvane.KestrinAgent.enrollagent"};

class EnrollmentStateTest : public EnrollmentTest {
 protected:
  // Writes the cached record as the library reads it, with `IsMandatory` one level down inside
  // `CloudConfigProfile`, unlike the flat record that the service sends.
  void cacheRecord(bool mandatory) {
    writeFile(settingsFile(QB_CloudConfigRecordFoundCacheFileLocation()),
              std::string("<plist><dict><key>CloudConfigProfile</key><dict><key>IsMandatory</key>") +
                  (mandatory ? "<true/>" : "<false/>") + "</dict></dict></plist>");
  }
};

TEST_F(EnrollmentStateTest, SetActivationProfileStateRemovesTheJobUnlessAMandatorySkip) {
  struct Case {
    const char* name;
    std::uint32_t state;
    std::optional<bool> mandatory;  // the cached record, none for no cache
    bool removed;
  };
  // State 1 is a skip, and it keeps the job only when the cached record is mandatory; a missing
  // cache counts as not mandatory. State 2 keeps the job and state 0 removes it, even though both
  // rows have a mandatory record.
  const Case cases[] = {
      {"state 2: later", 2, true, false},
      {"skip, mandatory", 1, true, false},
      {"skip, no cache", 1, std::nullopt, true},
      {"skip, not mandatory", 1, false, true},
      {"done, mandatory", 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jobs_.calls.clear();
    log_.clear();
    // A call may follow a row that had a cache, and "no cache" must really find none.
    std::filesystem::remove(settingsFile(QB_CloudConfigRecordFoundCacheFileLocation()));
    if (c.mandatory) cacheRecord(*c.mandatory);
    EXPECT_EQ(QBSetActivationProfileState(c.state), 0);
    if (c.removed) {
      EXPECT_THAT(jobs_.calls, ElementsAre(kRemoval[0], kRemoval[1], kRemoval[2]));
    } else {
      EXPECT_THAT(jobs_.calls, IsEmpty());
    }
    // The two messages exclude each other and belong to a skip alone: the first appears when the
    // job was removed, the second when it was kept. States 0 and 2 must log neither.
    EXPECT_EQ(log_.contains("CloudConfig: Created skip WYN enrollment flag file"),
              c.state == 1 && c.removed);
    EXPECT_EQ(log_.contains("QBSetActivationProfileState don't remove job"),
              c.state == 1 && !c.removed);
  }
}

TEST_F(EnrollmentStateTest, ShouldEnrollTakesTheFirstRuleThatMatches) {
  FakeUserDirectory directory;
  platform::ScopedOverride<platform::UserDirectory> scoped(directory);
  directory.addUser(FakeUserDirectory::makeUser("ada", 501));
  directory.addUser(FakeUserDirectory::makeUser("bob", 502));
  directory.addGroup(platform::GroupRecord{"admin", 80, {"ada"}, {}, {}});

  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::uint32_t uid;
    bool expected;
  };
  const std::string has = QB_CloudConfigHasActivationRecordHintFlagFileLocation();
  // The last three rows use ada, for whom the record flag alone gives true. The extra flag must
  // therefore be what turns the answer to false, which shows that it is considered before the
  // record. Uid 777 has no entry in the directory and is treated like a user who is not an
  // administrator.
  const Case cases[] = {
      {"nothing known", {}, 501, false},
      {"record, administrator", {has}, 501, true},
      {"record, not an administrator", {has}, 502, false},
      {"record, no directory record", {has}, 777, false},
      {"installed wins", {QB_CloudConfigRecordInstalledHintFlagFileLocation(), has}, 501, false},
      {"skip precedes the record", {QB_CloudConfigUserSkippedEnrollmentFlagFileLocation(), has},
       501, false},
      {"no record", {QB_CloudConfigNoActivationRecordHintFlagFileLocation(), has}, 501, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole directory is emptied, so no flag from an earlier row can decide this one, and it
    // is made again because `setFlag` writes into it.
    std::filesystem::remove_all(root_ / "var/db/Quorbis/Settings");
    std::filesystem::create_directories(root_ / "var/db/Quorbis/Settings");
    for (const auto& f : c.flags) setFlag(f);
    EXPECT_EQ(CloudConfig_ShouldEnroll(c.uid), c.expected);
  }
}

}  // namespace
}  // namespace qb::testing
