// quorbis-profiles list as built, on a sandbox root holding a few varied records: device and user
// profiles, an unfinished installation, a removal password, texts that JSON must escape, dates
// with and without a fraction. What the listing prints, in JSON and as text, is compared byte for
// byte with tests/fixtures/cli/listing/: the listing is read and written as it goes, and neither
// may change a byte of what it shows.
#include <gtest/gtest.h>
#include <quorbis/manager/QBUserRecord.h>
#include <quorbis/profile/QBProfile.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "SandboxCommands.h"
#include "agent/AgentRoutines.h"
#include "agent/StoreCommands.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace qb::profiles {
namespace {

using qb::testing::ProgramOutcome;
using testing::profiles;

plist::Value payload(std::string_view type, std::string_view uuid, plist::Dictionary extra = {}) {
  plist::Dictionary payload{{"PayloadType", std::string(type)},
                            {"PayloadVersion", 1},
                            {"PayloadIdentifier", "org.quorbis.tests.listing." + std::string(uuid)},
                            {"PayloadUUID", std::string(uuid)}};
  for (auto& entry : extra) payload.set(entry.key, std::move(entry.value));
  return plist::Value(std::move(payload));
}

struct Record {
  plist::Dictionary document;
  std::string userName;
  std::string userGUID;
  double installed;  // seconds since 2001-01-01
  bool unfinished = false;
};

class ProfilesListing : public testing::SandboxRootTest {
 protected:
  ProfilesListing() : SandboxRootTest("qbl") {}

  // Files the records in the store of the sandbox's agent, in this order.
  void store(const std::vector<Record>& records) {
    agent::resetAgentPortCachesForTesting();
    for (const Record& record : records) {
      std::shared_ptr<QBProfile> profile =
          QBProfile::initWithConfigurationProfileDictionary(&record.document);
      ASSERT_NE(profile, nullptr);
      profile->setAssignedUserName(record.userName);
      profile->setAssignedUserGUID(record.userGUID);
      profile->setInstallationDate(plist::Date{record.installed});
      // The installing process (this one) is still running: the installation is listed as
      // unfinished, not backed out.
      if (record.unfinished) profile->setUserData(plist::Value(1), "_installPending");
      const agent::StoreDone done =
          agent::insertProfile(profile.get(), record.userName, record.userGUID);
      ASSERT_TRUE(done) << done.error().localizedDescription();
    }
  }

};

TEST_F(ProfilesListing, PrintsTheListingsOfTheFixtures) {
  const ProgramOutcome started = profiles({"list", "--keep-running", "--root", root_.string()});
  ASSERT_EQ(started.status, 0) << started.err;
  const std::optional<QBUserRecord> nobody = QBUserRecord::recordWithName("nobody");
  ASSERT_TRUE(nobody && nobody->generatedUID());
  const std::string device(kQBComputerLevel);
  store({
      {{{"PayloadType", "Configuration"},
        {"PayloadVersion", 1},
        {"PayloadIdentifier", "org.quorbis.tests.listing.office"},
        {"PayloadUUID", "6F1C2A3B-0001-4000-8000-000000000001"},
        {"PayloadDisplayName", "R\xC3\xA9seau \"B\xC3\xBCro\"\t\\ \xE2\x98\x83 \xE2\x80\xA8 end"},
        {"PayloadOrganization", "Quorbis Tests"},
        {"PayloadDescription", "Office network and its removal lock."},
        {"PayloadContent",
         plist::Array{payload("com.zorvane.Kestrin.preferences", "P-0001-A"),
                      payload("com.zorvane.profileRemovalPassword", "P-0001-B",
                              {{"RemovalPassword", "quorbis-demo"}})}}},
       device, device, 700000000.0},
      {{{"PayloadType", "Configuration"},
        {"PayloadVersion", 1},
        {"PayloadIdentifier", "org.quorbis.tests.listing.user"},
        {"PayloadUUID", "6F1C2A3B-0002-4000-8000-000000000002"},
        {"PayloadRemovalDisallowed", true},
        {"PayloadContent", plist::Array{payload("com.zorvane.Kestrin.preferences", "P-0002-A")}}},
       "nobody", *nobody->generatedUID(), 720000000.25},
      {{{"PayloadType", "Configuration"},
        {"PayloadVersion", 1},
        {"PayloadIdentifier", "org.quorbis.tests.listing.pending"},
        {"PayloadUUID", "6F1C2A3B-0003-4000-8000-000000000003"},
        {"PayloadDisplayName", "Pending"},
        {"PayloadContent", plist::Array{payload("org.quorbis.tests.first", "P-0003-A"),
                                        payload("org.quorbis.tests.second", "P-0003-B")}}},
       device, device, 730000000.125, true},
  });

  const struct {
    std::vector<std::string> arguments;
    const char* fixture;
  } kCases[] = {
      {{"list", "--json", "--all"}, "cli/listing/all.json"},
      {{"list", "--all"}, "cli/listing/all.txt"},
      {{"list", "--json", "--device"}, "cli/listing/device.json"},
      {{"list", "--user", "nobody"}, "cli/listing/user.txt"},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--keep-running", "--root", root_.string()});
    const ProgramOutcome listed = profiles(arguments);
    ASSERT_EQ(listed.status, 0) << listed.err;
    const std::vector<std::uint8_t> expected = qb::testing::readFixture(c.fixture);
    EXPECT_EQ(listed.out, std::string(expected.begin(), expected.end())) << c.fixture;
  }
}

}  // namespace
}  // namespace qb::profiles
