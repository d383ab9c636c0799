// The provisioning manager end to end: documents validated against the configured anchor and
// this machine's identity, stored in the real agent's provisioning store, listed, replaced and
// removed, with the change notification on a private bus; and entitlement checks answered from
// what is installed or embedded in an application folder.
#include <quorbis/agent/AgentStatus.h>
#include <quorbis/foundation/JXErrorCodes.h>
#include <quorbis/provisioning/QBProvisioningManager.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "../manager/AgentForTests.h"
#include "platform/log/SystemLog.h"
#include "platform/notify/NotificationCenter.h"
#include "provisioning/ProvisioningFixtures.h"
#include "support/PrivateSystemBus.h"
#include "support/TempRoot.h"

namespace qb::testing {
namespace {

using plist::Array;
using plist::Data;
using plist::Dictionary;
using plist::Value;

// Maps the absence of an error to 0, so the tables below can use 0 for a document that must be
// accepted.
std::int64_t codeOf(const std::optional<JXError>& error) { return error ? error->code() : 0; }

// One object serves the whole process, so tests are kept apart by their root directory and the
// cleared port caches, not by the manager.
std::shared_ptr<QBProvisioningManager> manager() {
  return QBProvisioningManager::sharedProvisioningManager();
}

// Callers that need another selection erase or replace entries afterwards. The chain consists of
// the one signing certificate.
Dictionary optionsFor(std::string_view application, const Dictionary& entitlements,
                      const std::vector<std::uint8_t>& signing) {
  return Dictionary{
      {QBInstalledProvisioningProfilesApplicationIdentifierKey, Value(application)},
      {QBInstalledProvisioningProfilesEntitlementsKey, Value(entitlements)},
      {QBInstalledProvisioningProfilesCertChainKey, Value(Array{Value(Data(signing))})},
      {QBInstalledProvisioningProfilesCodeInfoIdentifierKey, Value("example")}};
}

// The same certificate that ProvisioningDocument lists as its developer certificate by default, so
// a check made with it fails only for other reasons.
const std::vector<std::uint8_t>& programSigner() { return TestPki::shared().smimeLeaf().der; }

// Validation needs the anchor and the machine's UUID but no agent, so none is started. The port
// caches are cleared because an endpoint remembered from an earlier test would make the root look
// as if it had an agent.
class ProvisioningValidation : public ::testing::Test {
 protected:
  void SetUp() override {
    configureMachine(root_);
    agent::resetAgentPortCachesForTesting();
  }
  TempRoot root_{"qbpv"};
};

// Each row departs from a document that is valid by default in a single respect, so the code it
// expects can come from that rule alone. A null signer means the PKI's leaf.
TEST_F(ProvisioningValidation, RefusesEachBrokenRuleWithItsCode) {
  const TestPki& pki = TestPki::shared();
  struct Case {
    const char* what;
    ProvisioningDocument document;
    const TestIdentity* signer;
    std::int64_t code;
  };
  // Applies one change to a fresh default document, so rows cannot affect each other.
  auto with = [](auto change) {
    ProvisioningDocument d;
    change(d);
    return d;
  };
  const Case cases[] = {
      {"listed device", {}, nullptr, 0},
      {"all devices, no list", with([](auto& d) {
         // With the list empty, dictionary() leaves ProvisionedDevices out entirely, and
         // ProvisionsAllDevices is what makes the document acceptable.
         d.devices.clear();
         d.allDevices = true;
       }),
       nullptr, 0},
      {"all devices with an empty list", with([](auto& d) {
         d.devices.clear();
         d.allDevices = true;
       }),
       nullptr, 0},
      {"no application identifier", with([](auto& d) { d.applicationIdentifier.reset(); }), nullptr,
       kQBProfileManagerError_WrongProvisioningProfilePlatform},
      {"expired", with([](auto& d) { d.expiration = daysFromNow(-1); }), nullptr,
       kQBProfileManagerError_ProvisioningProfileExpired},
      {"another device", with([](auto& d) { d.devices = Array{Value(kOtherMachine)}; }), nullptr,
       kQBProfileManagerError_DeviceNotProvisionedByProfile},
      {"this device in lower case", with([](auto& d) {
         // Device UUIDs are compared exactly, so a lower-case copy of this machine's UUID does not
         // match. The cast to unsigned char is required because tolower is undefined for negative
         // values.
         std::string lower(kThisMachine);
         for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         d.devices = Array{Value(lower)};
       }),
       nullptr, kQBProfileManagerError_DeviceNotProvisionedByProfile},
      {"no devices, not for all", with([](auto& d) { d.devices.clear(); }), nullptr,
       kQBProfileManagerError_NoDevicesProvisionedByProfile},
      {"untrusted signer",
       {},
       &pki.untrusted(),
       kQBProfileManagerError_InvalidProvisioningProfileSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Filled beforehand to show that validation empties the slot on success: the rows with code 0
    // would otherwise report 9. QBProfile's initializer behaves differently and leaves the slot as
    // it found it.
    std::optional<JXError> error = JXError("stale", 9);
    auto profile = manager()->validateAndCopyProfileFromData(c.document.signedBy(c.signer), &error);
    EXPECT_EQ(codeOf(error), c.code);
    // A profile comes back exactly when there is no error, so callers may test either one.
    EXPECT_EQ(profile.has_value(), c.code == 0);
    if (error) {
      EXPECT_EQ(error->domain(), kProfileManagerErrorDomain);
    }
  }
}

// Three inputs lead to the same code: a plain property list without a signature, a signed one with
// a changed byte, and no bytes at all. Callers therefore cannot tell damage from a missing
// signature by the code.
TEST_F(ProvisioningValidation, AnUnsignedOrDamagedDocumentIsASignatureError) {
  ProvisioningDocument document;
  auto xml = plist::writeXml(Value(document.dictionary()));
  std::vector<std::uint8_t> damaged = document.bytes();
  // Flips one bit in the middle and keeps the length, so the document is altered but not cut
  // short.
  damaged[damaged.size() / 2] ^= 0x40;
  for (const auto& bytes : {*xml, damaged, std::vector<std::uint8_t>()}) {
    std::optional<JXError> error;
    EXPECT_FALSE(manager()->validateAndCopyProfileFromData(bytes, &error));
    EXPECT_EQ(codeOf(error), kQBProfileManagerError_InvalidProvisioningProfileSignature);
  }
}

// The anchor decides who may issue provisioning documents, so it has to be a regular file that
// belongs to the super-user and that others cannot write. The caller sees the same code in every
// row, and only the log tells why. Changing the owner takes super-user rights, so the test has to
// run with them.
TEST_F(ProvisioningValidation, WithoutAnAnchorThatCountsEveryDocumentIsRefusedAndLogged) {
  const auto anchor = root_ / "etc/quorbis/provisioning-anchor.pem";
  // Signed once and used throughout: the document stays valid, and only the anchor changes.
  const auto bytes = ProvisioningDocument().bytes();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* logged;
  };
  const Case cases[] = {
      {"missing", [&] { std::filesystem::remove(anchor); }, "no anchor is configured"},
      {"writable by others", [&] { ::chmod(anchor.c_str(), 0666); }, "cannot serve as the anchor"},
      {"not the super-user's", [&] { ASSERT_EQ(::chown(anchor.c_str(), 1, 1), 0); },
       "cannot serve as the anchor"},
      {"a link",
       [&] {
         // The link leads to the genuine anchor with its contents unchanged, so it is the link
         // itself that is refused.
         std::filesystem::rename(anchor, root_ / "anchor.pem");
         std::filesystem::create_symlink(root_ / "anchor.pem", anchor);
       },
       "cannot serve as the anchor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    configureMachine(root_);
    c.arrange();
    // Created after the row's arrangement, so the captured lines come from the validation.
    platform::LogCapture log;
    std::optional<JXError> error;
    EXPECT_FALSE(manager()->validateAndCopyProfileFromData(bytes, &error));
    EXPECT_EQ(codeOf(error), kQBProfileManagerError_InvalidProvisioningProfileSignature);
    EXPECT_TRUE(log.contains(c.logged));
    // Clears the row's leftovers so that the next configureMachine creates a new file. Otherwise
    // it could write through the link, or into a file that keeps the loosened mode or the foreign
    // owner.
    std::filesystem::remove(anchor);
    std::filesystem::remove(root_ / "anchor.pem");
  }
  // A DER anchor serves as well as a PEM one.
  configureMachine(root_);
  // Leaves the DER file as the only anchor, so acceptance below cannot be owed to the PEM one.
  std::filesystem::remove(anchor);
  writeFile(root_ / "etc/quorbis/provisioning-anchor.der",
            std::string_view(reinterpret_cast<const char*>(TestPki::shared().root().der.data()),
                             TestPki::shared().root().der.size()));
  std::optional<JXError> error;
  EXPECT_TRUE(manager()->validateAndCopyProfileFromData(bytes, &error));
}

// The anchor is well formed and acceptable as a file, but the document's signer does not chain to
// it. Being configured is not enough; it has to be the right root.
TEST_F(ProvisioningValidation, AnotherAnchorDoesNotVouchForThePki) {
  writeFile(root_ / "etc/quorbis/provisioning-anchor.pem",
            TestPki::shared().untrusted().certificatePem);
  std::optional<JXError> error;
  EXPECT_FALSE(manager()->validateAndCopyProfileFromData(ProvisioningDocument().bytes(), &error));
  EXPECT_EQ(codeOf(error), kQBProfileManagerError_InvalidProvisioningProfileSignature);
}

TEST_F(ProvisioningValidation, AMachineWithoutAnIdentityIsError206WithoutUserInfo) {
  // The test root has no firmware UUID and no machine id to fall back on, so without this file the
  // machine has no name to compare with the device list. The signature is still good, which is why
  // the code is not the signature one.
  std::filesystem::remove(root_ / "etc/quorbis/host-uuid");
  std::optional<JXError> error;
  EXPECT_FALSE(manager()->validateAndCopyProfileFromData(ProvisioningDocument().bytes(), &error));
  ASSERT_EQ(codeOf(error), kQBProfileManagerError_InternalError);
  EXPECT_TRUE(error->userInfo().empty());
}

TEST_F(ProvisioningValidation, WithoutAnAgentAChangeFailsAndAQueryReportsWhy) {
  // Nothing answers on this root: the installation must not read as done.
  std::optional<JXError> installed =
      manager()->installProvisioningProfile(ProvisioningDocument().bytes());
  ASSERT_TRUE(installed);
  EXPECT_TRUE(QBErrorMeansAgentUnavailable(*installed)) << installed->code();
  std::optional<JXError> error;
  // An empty list alone does not mean that nothing is installed. Callers have to look at the error
  // to tell an empty store from an agent that did not answer.
  EXPECT_TRUE(manager()->allProvisioningDictionaries(&error).empty());
  ASSERT_TRUE(error);
  EXPECT_TRUE(QBErrorMeansAgentUnavailable(*error));
  // Removing everything reports its own error and carries the unavailable agent as the underlying
  // one, whereas an install returns it directly.
  auto removed = manager()->removeAllProvisioningProfiles();
  ASSERT_TRUE(removed);
  ASSERT_NE(removed->underlyingError(), nullptr);
  EXPECT_TRUE(QBErrorMeansAgentUnavailable(*removed->underlyingError()));
}

// Decoding gives an empty dictionary and an error for empty input. For a good document it gives a
// combined dictionary from which QBProvisioningProfile can be rebuilt, with the caller's user data
// included.
TEST_F(ProvisioningValidation, TheCombinedDictionaryOfBytesThatDoNotDecodeIsEmpty) {
  std::optional<JXError> error;
  EXPECT_EQ(manager()->combinedProvisioningDictionaryFromData({}, nullptr, &error), Dictionary());
  EXPECT_TRUE(error);
  const Dictionary userData{{"k", Value(1)}};
  Dictionary combined = manager()->combinedProvisioningDictionaryFromData(
      ProvisioningDocument().bytes(), &userData, &error);
  auto record = QBProvisioningProfile::profileFromDict(&combined);
  EXPECT_EQ(record->applicationID(), "TEAM1.com.example.app");
  EXPECT_EQ(record->userDataForKey("k"), Value(1));
  ASSERT_NE(record->signerCertificatesInfo(), nullptr);
  // The leaf that signed and the intermediate that signedBy() carries along; the PKI's root is not
  // among them.
  EXPECT_EQ(record->signerCertificatesInfo()->size(), 2u);
}

// ----- against the agent

class ProvisioningStore : public ::testing::Test {
 protected:
  // The order matters: the anchor, the UUID and the bus address are in place before the agent
  // starts, and the caches are cleared before anything asks for its endpoint.
  void SetUp() override {
    configureMachine(root_);
    if (bus_.running()) bus_.exportAddress();
    // The endpoint of an earlier test's agent must not be taken for this root's.
    agent::resetAgentPortCachesForTesting();
    // A fatal assertion inside a helper returns from the helper alone. The wrapper makes SetUp
    // stop as well, so no test body runs without an agent.
    ASSERT_NO_FATAL_FAILURE(startAgentForTests(root_.path(), agent_));
  }
  // Runs before the members are destroyed, so the agent is stopped while its root directory and
  // its bus still exist.
  void TearDown() override {
    stopAgentForTests(agent_);
    agent::resetAgentPortCachesForTesting();
  }

  // Rebuilds a record from every combined dictionary and keeps the order of the listing. A record
  // without a UUID shows up as "?" instead of vanishing, and an error during the listing fails the
  // test even if the result looks right.
  std::vector<std::string> installedUUIDs() {
    std::vector<std::string> uuids;
    std::optional<JXError> error;
    for (const Dictionary& combined : manager()->allProvisioningDictionaries(&error)) {
      auto record = QBProvisioningProfile::profileFromDict(&combined);
      uuids.push_back(record->uuid().value_or("?"));
    }
    EXPECT_FALSE(error);
    return uuids;
  }

  // Declared before the bus because the bus is initialized with this path. Destruction runs in
  // reverse, so the directory outlives it.
  TempRoot root_{"qbps"};
  PrivateSystemBus bus_{root_.path()};
  pid_t agent_ = -1;
};

// The number has to be a single digit: it completes the last group of the UUID to twelve
// characters. Number 1 has the same UUID as a default document.
ProvisioningDocument documentNumber(int n, std::string application = "TEAM1.com.example.app") {
  ProvisioningDocument d;
  d.uuid = "6A1C0E52-7F3B-4B8E-A1D2-00000000000" + std::to_string(n);
  d.name = "Profile " + std::to_string(n);
  d.applicationIdentifier = std::move(application);
  return d;
}

// Follows one store through its life, so each step builds on the one before: two profiles for
// different applications go in, are looked up, one is replaced, and all are removed in each of the
// ways offered.
TEST_F(ProvisioningStore, InstallsListsQueriesReplacesAndRemoves) {
  EXPECT_FALSE(ProvisioningProfilesAreInstalled());
  const Dictionary userData{{"Source", Value("test")}};
  // User data is handed over beside the signed bytes, not inside them, and has to come back with
  // the record below.
  ASSERT_EQ(manager()->installProvisioningProfile(documentNumber(1).bytes(), &userData),
            std::nullopt);
  ASSERT_EQ(
      manager()->installProvisioningProfile(documentNumber(2, "TEAM1.com.example.other").bytes()),
      std::nullopt);
  EXPECT_TRUE(ProvisioningProfilesAreInstalled());
  EXPECT_EQ(installedUUIDs(),
            (std::vector<std::string>{documentNumber(1).uuid, documentNumber(2).uuid}));

  std::optional<JXError> error;
  auto forApp =
      manager()->provisioningDictionariesForApplicationIdentifier("TEAM1.com.example.app", &error);
  ASSERT_EQ(forApp.size(), 1u);
  auto record = QBProvisioningProfile::profileFromDict(&forApp[0]);
  EXPECT_EQ(record->applicationID(), "TEAM1.com.example.app");
  EXPECT_EQ(record->userDataForKey("Source"), Value("test"));
  // The record's signer verdict is the profile trust's (its anchors), not the provisioning
  // anchor's.
  EXPECT_EQ(record->verificationState(), 2);
  writeFile(root_ / "etc/quorbis/anchors/root.pem", TestPki::shared().root().certificatePem);
  // Read from a new record made from the same dictionary, so the change from 2 to 1 comes from the
  // anchor file written just before. Installation had succeeded without that file.
  EXPECT_EQ(QBProvisioningProfile::profileFromDict(&forApp[0])->verificationState(), 1);
  EXPECT_EQ(record->signerName(), "Profile Signer");

  EXPECT_TRUE(manager()->provisioningDictionaryForUUID(documentNumber(2).uuid, &error));
  EXPECT_FALSE(manager()->provisioningDictionaryForUUID("0000", &error));
  EXPECT_FALSE(error) << "a miss by UUID is not an error";
  EXPECT_TRUE(manager()->provisioningDictionaryForApplicationIdentifier(
      "TEAM1.com.example.app", documentNumber(1).uuid, &error));
  // Document 2 is installed, but for the other application, so both selectors have to fit the same
  // record. Unlike the lookup by UUID alone, this miss is reported as an error.
  EXPECT_FALSE(manager()->provisioningDictionaryForApplicationIdentifier(
      "TEAM1.com.example.app", documentNumber(2).uuid, &error));
  EXPECT_EQ(codeOf(error), kQBProvisioningError_ProfileNotFound);

  // The same UUID again replaces the record.
  ProvisioningDocument renamed = documentNumber(1);
  renamed.name = "Renamed";
  ASSERT_EQ(manager()->installProvisioningProfile(renamed.bytes()), std::nullopt);
  auto all = manager()->allProvisioningDictionaries(&error);
  // Still two records, not three: the renamed document took the place of the old one with its
  // UUID.
  ASSERT_EQ(all.size(), 2u);
  int renamedCount = 0;
  for (const Dictionary& combined : all) {
    // The comparison adds 1 for a match and 0 otherwise.
    renamedCount += QBProvisioningProfile::profileFromDict(&combined)->name() == "Renamed";
  }
  EXPECT_EQ(renamedCount, 1);

  EXPECT_EQ(manager()->uninstallProvisioningProfileByUUID(documentNumber(2).uuid), std::nullopt);
  // Removal cannot be repeated quietly: once the record is gone, the same request is an error.
  EXPECT_EQ(codeOf(manager()->uninstallProvisioningProfileByUUID(documentNumber(2).uuid)),
            kQBProfileManagerError_UnableToRemoveProfile);
  EXPECT_EQ(installedUUIDs(), std::vector<std::string>{documentNumber(1).uuid});
  EXPECT_EQ(manager()->uninstallProvisioningProfileByApplicationIdentifier("TEAM1.com.example.app",
                                                                           documentNumber(1).uuid),
            std::nullopt);
  EXPECT_TRUE(installedUUIDs().empty());

  // Two profiles go in first so that the removal has more than one record to clear.
  ASSERT_EQ(manager()->installProvisioningProfile(documentNumber(3).bytes()), std::nullopt);
  ASSERT_EQ(manager()->installProvisioningProfile(documentNumber(4).bytes()), std::nullopt);
  EXPECT_EQ(manager()->removeAllProvisioningProfiles(), std::nullopt);
  EXPECT_FALSE(ProvisioningProfilesAreInstalled());
  // Shows that an emptied store still takes new profiles, and gives the removal of the store
  // itself something to remove.
  ASSERT_EQ(manager()->installProvisioningProfile(documentNumber(5).bytes()), std::nullopt);
  EXPECT_EQ(manager()->removeProvisioningStore(), std::nullopt);
  EXPECT_FALSE(ProvisioningProfilesAreInstalled());
}

// Refused documents must not reach the store. One fails on its date and the other on its signer,
// and the listing afterwards has to be empty.
TEST_F(ProvisioningStore, NothingIsStoredOnARefusal) {
  ProvisioningDocument expired = documentNumber(1);
  expired.expiration = daysFromNow(-2);
  EXPECT_EQ(codeOf(manager()->installProvisioningProfile(expired.bytes())),
            kQBProfileManagerError_ProvisioningProfileExpired);
  EXPECT_EQ(codeOf(manager()->installProvisioningProfile(
                documentNumber(2).signedBy(&TestPki::shared().untrusted()))),
            kQBProfileManagerError_InvalidProvisioningProfileSignature);
  EXPECT_TRUE(installedUUIDs().empty());
}

TEST_F(ProvisioningStore, EveryChangeIsAnnounced) {
  if (!bus_.running()) GTEST_SKIP() << bus_.error();
  // The observer has its own connection and is registered before the first change, since a
  // notification sent earlier would be missed and every later count would be off.
  auto observer = platform::notify::NotificationCenter::openSystemBus();
  ASSERT_TRUE(observer);
  int seen = 0;
  ASSERT_TRUE((*observer)->addObserver(QBInstalledProvisioningProfilesDidChangeNotification,
                                       [&](const platform::notify::Notification&) { ++seen; }));
  // The count is the running total since the test began, not the number for one step. Delivery is
  // asynchronous, so it waits in slices of 100 milliseconds for up to five seconds before
  // comparing.
  auto expect = [&](int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (seen < count && std::chrono::steady_clock::now() < deadline) {
      ASSERT_TRUE((*observer)->wait(std::chrono::milliseconds(100)));
    }
    EXPECT_EQ(seen, count);
  };
  ASSERT_EQ(manager()->installProvisioningProfile(documentNumber(1).bytes()), std::nullopt);
  expect(1);
  // A replacement announces the removal of the old record and the new one.
  ASSERT_EQ(manager()->installProvisioningProfile(documentNumber(1).bytes()), std::nullopt);
  expect(3);
  ASSERT_EQ(manager()->uninstallProvisioningProfileByUUID(documentNumber(1).uuid), std::nullopt);
  expect(4);
  // The last profile is already gone, yet removing the store is announced all the same, which
  // takes the total from 4 to 5.
  ASSERT_EQ(manager()->removeProvisioningStore(), std::nullopt);
  expect(5);
  // Observers on the bus match the text, and the text is spelled differently from the constant's
  // name. Bringing the two into line would cut off existing listeners.
  EXPECT_EQ(std::string(QBInstalledProvisioningProfilesDidChangeNotification),
            "QBInstalledProvisionProfilesDidChangeNotification");
}

// Runs the check against what the agent has stored, first with a request that is covered and then
// with three that fail at different points: one entitlement, the certificate, and the application.
TEST_F(ProvisioningStore, EntitlementChecksGrantAndRefuse) {
  ProvisioningDocument granting = documentNumber(1);
  // "TEAM1.*" inside the allowed list covers the requested "TEAM1.shared", so the group need not
  // be listed by name.
  granting.entitlements = Dictionary{{"keychain-access-groups", Array{Value("TEAM1.*")}},
                                     {"get-task-allow", Value(true)}};
  ASSERT_EQ(manager()->installProvisioningProfile(granting.bytes()), std::nullopt);

  const Dictionary wanted{{"keychain-access-groups", Array{Value("TEAM1.shared")}},
                          {"get-task-allow", Value(true)}};
  std::optional<JXError> error;
  auto result = QBValidateProvisioningDictionaries(
      optionsFor("TEAM1.com.example.app", wanted, programSigner()), &error);
  ASSERT_TRUE(result) << (error ? error->localizedDescription() : "");
  // verifiedUsingUPP is false because the document lists this device and is not meant for all
  // devices.
  EXPECT_EQ(*result, (Dictionary{{"success", Value(true)}, {"verifiedUsingUPP", Value(false)}}));
  EXPECT_FALSE(error);

  // One entitlement the profile does not grant.
  Dictionary tooMuch = wanted;
  tooMuch.set("com.example.secret", true);
  EXPECT_FALSE(QBValidateProvisioningDictionaries(
      optionsFor("TEAM1.com.example.app", tooMuch, programSigner()), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "ProvisioningProfiles");
  EXPECT_EQ(error->code(), 1);
  // Only com.example.secret is named; the two entitlements that the profile grants are left out of
  // the report.
  EXPECT_EQ(error->userInfo().find("unsatisfiedEntitlements")->asArray()->size(), 1u);
  EXPECT_EQ(error->localizedDescription(), "No matching provisioning profile");

  // A chain the profile does not name: every requested entitlement is left unsatisfied.
  EXPECT_FALSE(QBValidateProvisioningDictionaries(
      optionsFor("TEAM1.com.example.app", wanted, TestPki::shared().tlsLeaf().der), &error));
  ASSERT_TRUE(error);
  // The slot still held the previous refusal with its single entry, so the two entries here also
  // show that this function replaces an earlier error, which VerifyProvisioningProfiles does not
  // do.
  EXPECT_EQ(error->userInfo().find("unsatisfiedEntitlements")->asArray()->size(), 2u);

  // An application with no profile.
  EXPECT_FALSE(QBValidateProvisioningDictionaries(
      optionsFor("TEAM1.com.example.none", wanted, programSigner()), &error));
  ASSERT_TRUE(error);
  // No candidate was found at all. When one was found but did not fit, the text is "No matching
  // provisioning profile" instead.
  EXPECT_EQ(error->localizedDescription(), "No eligible provisioning profiles found");
}

// Passing validation at installation is not enough, because the stored profile is validated again
// for each check. The caller gets the code of the rule that failed, not the general refusal of the
// entitlement match.
TEST_F(ProvisioningStore, ACandidateThatNoLongerValidatesRefusesTheCheck) {
  ASSERT_EQ(manager()->installProvisioningProfile(documentNumber(1).bytes()), std::nullopt);
  // The machine changes its name: the installed profile no longer lists it.
  writeFile(root_ / "etc/quorbis/host-uuid", kOtherMachine);
  std::optional<JXError> error;
  EXPECT_FALSE(QBValidateProvisioningDictionaries(
      optionsFor("TEAM1.com.example.app", {}, programSigner()), &error));
  EXPECT_EQ(codeOf(error), kQBProfileManagerError_DeviceNotProvisionedByProfile);
}

// The profile inside the folder is never installed with the agent, so every result below that
// comes from it was read from the folder.
TEST_F(ProvisioningStore, TheEmbeddedProfileOfAnApplicationFolderCounts) {
  const auto app = root_ / "Applications/Example.app";
  ProvisioningDocument embedded = documentNumber(7);
  // Made for all devices so that verifiedUsingUPP comes out true further down, in contrast to the
  // installed profiles of the other tests.
  embedded.devices.clear();
  embedded.allDevices = true;
  const auto bytes = embedded.bytes();
  writeFile(app / std::string(kQBEmbeddedProvisioningProfile),
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));

  // A UUID that is not installed: -216 alone, but the folder's profile answers and clears it.
  Dictionary options{{QBInstalledProvisioningProfilesUUIDKey, Value("0000")}};
  std::optional<JXError> error;
  EXPECT_TRUE(QBCreateProvisioningDictionaries(options, &error).empty());
  EXPECT_EQ(codeOf(error), kQBProvisioningError_ProfileNotFound);
  error.reset();
  // The unknown UUID stays among the selectors. The folder contributes one profile, and with a
  // result to return the miss is no longer reported.
  options.set(QBInstalledProvisioningProfilesBundlePathKey, app.string());
  EXPECT_EQ(QBCreateProvisioningDictionaries(options, &error).size(), 1u);
  EXPECT_FALSE(error);

  // The application identifier is only there to satisfy the helper and is erased again, which
  // leaves the folder as the sole selector.
  Dictionary check = optionsFor("unused", {}, programSigner());
  check.erase(QBInstalledProvisioningProfilesApplicationIdentifierKey);
  // A trailing slash on the folder's path has to make no difference.
  check.set(QBInstalledProvisioningProfilesBundlePathKey, app.string() + "/");
  auto result = QBValidateProvisioningDictionaries(check, &error);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result->find("verifiedUsingUPP"), Value(true));

  // A link that leaves the folder is not followed.
  const auto outside = root_ / "elsewhere.provisionprofile";
  // The profile keeps its valid contents and only moves out of the folder, so the empty results
  // below are due to where the link leads.
  std::filesystem::rename(app / std::string(kQBEmbeddedProvisioningProfile), outside);
  std::filesystem::create_symlink(outside, app / std::string(kQBEmbeddedProvisioningProfile));
  EXPECT_TRUE(QBCreateProvisioningDictionaries(check, &error).empty());
  std::filesystem::remove(app / std::string(kQBEmbeddedProvisioningProfile));
  // A relative link that climbs out with ".." is refused just like the absolute one before it.
  std::filesystem::create_symlink("../../../elsewhere.provisionprofile",
                                  app / std::string(kQBEmbeddedProvisioningProfile));
  EXPECT_TRUE(QBCreateProvisioningDictionaries(check, &error).empty());
}

// Asking for nothing in particular is not a failure: the result is empty and the slot keeps what
// it held. No root or agent is needed, because there is nothing to look up.
TEST(ProvisioningOptions, NoSelectorGivesNothingAndLeavesTheErrorAlone) {
  std::optional<JXError> error = JXError("untouched", 5);
  EXPECT_TRUE(QBCreateProvisioningDictionaries(Dictionary{}, &error).empty());
  EXPECT_EQ(error->domain(), "untouched");
  // Initializing a manager directly yields null, so callers have to go through the shared one.
  // Passing it a null argument gives the same object as passing none.
  EXPECT_EQ(QBProvisioningManager::init(), nullptr);
  EXPECT_EQ(QBProvisioningManager::sharedProvisioningManager(),
            QBProvisioningManager::sharedProvisioningManager(nullptr));
}

}  // namespace
}  // namespace qb::testing
