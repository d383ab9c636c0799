// quorbis-profiles provisioning as built, on a sandbox root whose machine trusts the test PKI's
// root for provisioning: documents go in, are listed, shown, checked against and taken out again,
// each outcome with its exit status.
#include <gtest/gtest.h>

#include <string>

#include "SandboxCommands.h"
#include "common/ExitCodes.h"
#include "provisioning/ProvisioningFixtures.h"
#include "support/TempRoot.h"

namespace qb::profiles {
namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;
using qb::testing::ProvisioningDocument;
using qb::testing::TestPki;
using testing::contains;
using testing::profiles;

std::string asText(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// SetUp writes all inputs straight into the root: one valid and one expired document, two sets of
// wanted entitlements and two certificate chains. The tests combine them by file name through
// path().
class ProvisioningCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    qb::testing::configureMachine(root_);
    ProvisioningDocument granting;
    granting.entitlements = Dictionary{{"get-task-allow", Value(true)}};
    qb::testing::writeFile(root_ / "good.provisionprofile", asText(granting.bytes()));
    ProvisioningDocument expired;
    // One day in the past. Otherwise this is the default document, without the entitlement granted
    // above.
    expired.expiration = qb::testing::daysFromNow(-1);
    qb::testing::writeFile(root_ / "expired.provisionprofile", asText(expired.bytes()));
    qb::testing::writeFile(
        root_ / "wanted.plist",
        asText(*plist::writeXml(Value(Dictionary{{"get-task-allow", Value(true)}}))));
    // Asks for what the good document grants plus one entitlement it does not, so a refusal can
    // only be due to com.example.secret.
    qb::testing::writeFile(
        root_ / "greedy.plist",
        asText(*plist::writeXml(Value(
            Dictionary{{"get-task-allow", Value(true)}, {"com.example.secret", Value(true)}}))));
    // A PEM chain with the leaf first and its issuer after it. The stranger below is a single DER
    // certificate, so --chain is tried with both encodings.
    qb::testing::writeFile(root_ / "signer.pem",
                           TestPki::shared().smimeLeaf().certificatePem +
                               TestPki::shared().intermediate().certificatePem);
    qb::testing::writeFile(root_ / "stranger.der", asText(TestPki::shared().tlsLeaf().der));
  }

  // Wraps the arguments: {"list", "--json"} becomes provisioning list --json --root and the
  // sandbox root. They are taken by value because they are changed and then moved on.
  qb::testing::ProgramOutcome run(std::vector<std::string> args) {
    args.insert(args.begin(), "provisioning");
    args.insert(args.end(), {"--root", root_.string()});
    return profiles(std::move(args));
  }
  std::string path(const char* name) const { return (root_ / name).string(); }

  qb::testing::TempRoot root_{"qbcp"};
  // Usable as the installed document's UUID only because default-constructed documents share the
  // same one.
  const std::string uuid_ = ProvisioningDocument().uuid;
};

// The steps build on each other: the document installed first is the one that list, show and check
// work with until it is removed.
TEST_F(ProvisioningCommand, InstallsListsShowsChecksAndRemoves) {
  auto installed = run({"install", "--path", path("good.provisionprofile")});
  ASSERT_EQ(installed.status, cli::kExitOk) << installed.err;
  EXPECT_TRUE(contains(installed.out, uuid_));

  auto refused = run({"install", "--path", path("expired.provisionprofile"), "--json"});
  EXPECT_EQ(refused.status, cli::kExitFailure);
  EXPECT_TRUE(contains(refused.out, "expired.provisionprofile")) << refused.out;
  EXPECT_TRUE(contains(refused.out, "-211")) << refused.out;

  auto listed = run({"list", "--json"});
  ASSERT_EQ(listed.status, cli::kExitOk) << listed.err;
  EXPECT_TRUE(contains(listed.out, "\"uuid\": \"" + uuid_ + "\"")) << listed.out;
  EXPECT_TRUE(contains(listed.out, "TEAM1.com.example.app"));
  // The installed document is for TEAM1.com.example.app, so this filter leaves nothing to list
  // although the store is not empty.
  EXPECT_TRUE(contains(run({"list", "--app-id", "TEAM1.other"}).out, "No provisioning profiles"));

  EXPECT_EQ(run({"show", "--uuid", uuid_}).status, cli::kExitOk);
  EXPECT_EQ(run({"show", "--uuid", "0000"}).status, cli::kExitNotFound);
  // show --path reads a document that is not installed. Its being expired is reported in the
  // "valid" field, and the command itself still succeeds.
  auto document = run({"show", "--path", path("expired.provisionprofile"), "--json"});
  EXPECT_EQ(document.status, cli::kExitOk);
  EXPECT_TRUE(contains(document.out, "\"valid\": false")) << document.out;

  // Holds the arguments the next two checks share, so that they differ only in the entitlements
  // file.
  const std::vector<std::string> check{"check", "--app-id", "TEAM1.com.example.app", "--chain",
                                       path("signer.pem")};
  auto allowed = run(
      {check[0], check[1], check[2], check[3], check[4], "--entitlements", path("wanted.plist")});
  EXPECT_EQ(allowed.status, cli::kExitOk) << allowed.err;
  auto greedy = run(
      {check[0], check[1], check[2], check[3], check[4], "--entitlements", path("greedy.plist")});
  EXPECT_EQ(greedy.status, cli::kExitRefused);
  EXPECT_TRUE(contains(greedy.err, "com.example.secret")) << greedy.err;
  // The app ID and entitlements are those of the allowed check; only the certificate differs. The
  // granted entitlement then counts as unsatisfied, because the document does not cover this
  // signer.
  auto stranger = run({"check", "--app-id", "TEAM1.com.example.app", "--chain",
                       path("stranger.der"), "--entitlements", path("wanted.plist"), "--json"});
  EXPECT_EQ(stranger.status, cli::kExitRefused);
  EXPECT_TRUE(contains(stranger.out, "\"unsatisfiedEntitlements\": [\"get-task-allow\"]"))
      << stranger.out;

  EXPECT_EQ(run({"remove", "--uuid", uuid_}).status, cli::kExitOk);
  // The same command a second time must find nothing, which shows that the first one really
  // removed the document.
  EXPECT_EQ(run({"remove", "--uuid", uuid_}).status, cli::kExitNotFound);
  // Puts a document back so that remove --all has something to take out.
  ASSERT_EQ(run({"install", "--path", path("good.provisionprofile")}).status, cli::kExitOk);
  EXPECT_EQ(run({"remove", "--all"}).status, cli::kExitOk);
  EXPECT_TRUE(contains(run({"list"}).out, "No provisioning profiles"));
  // Succeeds even though --all has already emptied the store.
  EXPECT_EQ(run({"remove", "--store", "--json"}).status, cli::kExitOk);
}

// Each call breaks one rule of the command line: no subcommand, an unknown one, install without
// --path, two scopes for remove at once, and check without --app-id.
TEST_F(ProvisioningCommand, UsageErrorsStartNothing) {
  EXPECT_EQ(profiles({"provisioning"}).status, cli::kExitUsage);
  EXPECT_EQ(run({"bogus"}).status, cli::kExitUsage);
  EXPECT_EQ(run({"install"}).status, cli::kExitUsage);
  EXPECT_EQ(run({"remove", "--all", "--store"}).status, cli::kExitUsage);
  EXPECT_EQ(run({"check", "--chain", path("signer.pem")}).status, cli::kExitUsage);
  // Asking for help is not a usage error, even without a subcommand. It goes through profiles
  // directly, since run would add --root.
  EXPECT_EQ(profiles({"provisioning", "--help"}).status, cli::kExitOk);
}

}  // namespace
}  // namespace qb::profiles
