/*
 * Checks the forms in which a profile's state is written out and read back: the store record, the
 * archiver dictionary and the keyed archive. The store record holds document and installation
 * fields; the archiver dictionary adds computed verification and the external form of an
 * authorization handle; the archive carries that dictionary as bytes. The tests settle which
 * fields travel, what missing or wrongly typed ones do, and that each profile ends up with a
 * handle of its own. The signed tests then change the trusted root and start a separate reader, to
 * show that a computed verification travels and is not worked out again.
 */
#include <gtest/gtest.h>
#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/plugins/ResultTransfer.h>
#include <quorbis/profile/QBProfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "foundation/archive/KeyedArchive.h"
#include "platform/log/SystemLog.h"
#include "support/TempRoot.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"

namespace {

using qb::archive::CodedObject;
using qb::archive::Object;
using qb::archive::ObjectDictionary;
using qb::plist::Array;
using qb::plist::Data;
using qb::plist::Date;
using qb::plist::Dictionary;
using qb::plist::Value;
using qb::testing::TestPki;

// Starts from a small document with one payload and lays `extra` over it, so a test names only the
// keys it is about.
Dictionary document(Dictionary extra = {}) {
  Dictionary doc{{"PayloadUUID", "8D3A-UUID"},
                 {"PayloadIdentifier", "com.example.archived"},
                 {"PayloadType", "Configuration"},
                 {"PayloadDisplayName", "Archived"},
                 {"PayloadContent",
                  Array{Dictionary{
                      {"PayloadType", "com.example.a"}, {"PayloadUUID", "P-1"}, {"Setting", 3}}}}};
  for (const auto& entry : extra) doc.set(entry.key, entry.value);
  return doc;
}

std::shared_ptr<QBProfile> profileOf(Dictionary doc) {
  auto profile = QBProfile::initWithConfigurationProfileDictionary(&doc);
  EXPECT_NE(profile, nullptr);
  return profile;
}

// Compares the bytes and not the values, so a date that lost its last digits on the way through
// text fails. This is stricter than ==, which holds for 0.0 and -0.0 although their bits differ.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A date with a fraction of a second that a float or a rounded print would lose.
constexpr double kInstalledAt = 712345678.123456789;

// Gives the caller a new handle. The tests pass it on to setAuthorizationRef, and from then on the
// profile frees it.
AuthorizationRef newAuthorization() {
  AuthorizationRef ref = nullptr;
  EXPECT_EQ(QBAuthorizationCreate(&ref), kQBAuthorizationStatusSuccess);
  return ref;
}

// True when the handle is alive in this process: its external form rebuilds a handle.
bool authorizationIsAlive(AuthorizationRef ref) {
  QBAuthorizationExternalForm form{};
  if (ref == nullptr ||
      QBAuthorizationMakeExternalForm(ref, &form) != kQBAuthorizationStatusSuccess) {
    return false;
  }
  AuthorizationRef rebuilt = nullptr;
  if (QBAuthorizationCreateFromExternalForm(form, &rebuilt) != kQBAuthorizationStatusSuccess)
    return false;
  // Frees only the handle rebuilt here. `ref` still belongs to its profile, so the same handle can
  // be asked about again.
  QBAuthorizationFree(rebuilt);
  return true;
}

TEST(ProfileStoreForm, HoldsOnlyWhatIsSet) {
  // PayloadVersion is given as 0 and yet is missing from the keys below, so zero counts as not
  // set. The removal flag, which is not given, is left out in the same way.
  auto plain = profileOf(document({{"PayloadScope", "System"},
                                   {"PayloadExpirationDate", Date{800000000}},
                                   {"PayloadVersion", 0}}));
  const Dictionary record = plain->configurationProfileMutableDictionary();
  std::vector<std::string> keys;
  for (const auto& entry : record) keys.push_back(entry.key);
  // Comparing lists fixes the order of the keys as well as their presence.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"PayloadDisplayName", "PayloadIdentifier", "PayloadUUID",
                                      "PayloadType", "PayloadContent", "internalData"}));
  // Document keys that construction keeps as user data travel inside "internalData".
  EXPECT_EQ(*record.getDictionary("internalData"),
            (Dictionary{{"PayloadScope", "System"}, {"PayloadExpirationDate", Date{800000000}}}));
  EXPECT_EQ(plain->configurationProfileDictionary(), record);

  auto full = profileOf(document({{"PayloadVersion", 3},
                                  {"PayloadRemovalDisallowed", true},
                                  {"PayloadOrganization", "Example"},
                                  {"PayloadDescription", "Words"}}));
  full->setInstallationDate(Date{kInstalledAt});
  full->setAssignedUserName("alice");
  full->setAssignedUserGUID("GUID-A");
  const Dictionary fullRecord = full->configurationProfileMutableDictionary();
  EXPECT_EQ(*fullRecord.find("PayloadVersion"), Value(3));
  EXPECT_EQ(*fullRecord.find("PayloadRemovalDisallowed"), Value(true));
  EXPECT_EQ(*fullRecord.find("PayloadOrganization"), Value("Example"));
  EXPECT_EQ(*fullRecord.find("PayloadDescription"), Value("Words"));
  EXPECT_EQ(*fullRecord.find("assignedUserName"), Value("alice"));
  EXPECT_EQ(*fullRecord.find("assignedUserGUID"), Value("GUID-A"));
  // The installation date is stored as a bare number of seconds, unlike the expiration date above,
  // which stays a Date.
  EXPECT_EQ(*fullRecord.find("installationDate"), Value(kInstalledAt));
  // The archiver form adds nothing until verification has been computed and no handle is held.
  EXPECT_EQ(full->dictionaryForArchiver(), fullRecord);
}

TEST(ProfileStoreForm, RecordsComeBackWithTheirInstallationFieldsInEveryFileForm) {
  auto profile = profileOf(document({{"DurationUntilRemoval", 3600}}));
  profile->setInstallationDate(Date{kInstalledAt});
  profile->setAssignedUserName("_computerlevel");
  profile->setAssignedUserGUID("_computerlevel");
  profile->setUserData(Value("MDM"), "ManagedSource");
  const Value record(profile->configurationProfileMutableDictionary());
  // Both file forms have to return the same double. XML is the harder one, because the number
  // passes through decimal text and needs enough digits to restore each bit.
  for (const qb::plist::Format format : {qb::plist::Format::Xml, qb::plist::Format::Binary}) {
    SCOPED_TRACE(qb::plist::formatName(format));
    auto bytes = qb::plist::write(record, format);
    ASSERT_TRUE(bytes);
    auto read = qb::plist::read(bytes.value());
    ASSERT_TRUE(read && read.value().isDictionary());
    const Dictionary* stored = read.value().asDictionary();
    auto back = QBProfile::initWithConfigurationProfileDictionary(stored);
    ASSERT_NE(back, nullptr);
    // Reading a store record takes two steps: the constructor builds the profile from the document
    // keys, and this call then applies the installation date, the assigned user and the stored
    // user data. `stored` points into `read`, so `read` has to live until both are done.
    AddExtraProfileDictFieldsToQBProfile(stored, back.get());
    ASSERT_TRUE(back->installationDate());
    EXPECT_TRUE(sameBits(back->installationDate()->secondsSinceReference, kInstalledAt));
    EXPECT_EQ(back->assignedUserGUID(), "_computerlevel");
    EXPECT_TRUE(back->isSystemProfile());
    EXPECT_TRUE(back->installedByMDM());
    EXPECT_EQ(*back->internalData(), *profile->internalData());
  }
}

TEST(ProfileStoreForm, ExtraFieldsOfTheWrongTypeAreIgnoredOneByOne) {
  auto profile = profileOf(document({{"PayloadScope", "user"}}));
  const Dictionary wrong{{"internalData", Array{}},
                         {"assignedUserName", 7},
                         {"assignedUserGUID", Data()},
                         {"installationDate", "2024-01-01"}};
  AddExtraProfileDictFieldsToQBProfile(&wrong, profile.get());
  EXPECT_FALSE(profile->installationDate());
  EXPECT_FALSE(profile->assignedUserName());
  EXPECT_FALSE(profile->assignedUserGUID());
  // The array under "internalData" is ignored and does not wipe out the user data that
  // construction took from the document.
  EXPECT_EQ(*profile->internalData(), (Dictionary{{"PayloadScope", "user"}}));

  // Right-typed ones apply, and the stored user data replaces what construction derived.
  const Dictionary mixed{{"internalData", Dictionary{{"ManagedSource", "KY"}}},
                         {"assignedUserName", "bob"},
                         {"installationDate", "not a number"}};
  AddExtraProfileDictFieldsToQBProfile(&mixed, profile.get());
  // The stored user data replaces the old as a whole and is not merged: the PayloadScope entry is
  // gone.
  EXPECT_EQ(*profile->internalData(), (Dictionary{{"ManagedSource", "KY"}}));
  EXPECT_EQ(profile->assignedUserName(), "bob");
  // The text date is dropped on its own; it does not keep the name and the user data in the same
  // dictionary from being applied.
  EXPECT_FALSE(profile->installationDate());
  // An integer is as good as a floating-point number here, and comes out as 100.0.
  const Dictionary integerDate{{"installationDate", 100}};
  AddExtraProfileDictFieldsToQBProfile(&integerDate, profile.get());
  EXPECT_EQ(profile->installationDate()->secondsSinceReference, 100.0);

  // A null on either side has to be taken without a crash.
  AddExtraProfileDictFieldsToQBProfile(&mixed, nullptr);
  AddExtraProfileDictFieldsToQBProfile(nullptr, profile.get());
}

TEST(ProfileArchiverDictionary, ReplacesTheStateWithoutValidating) {
  auto profile = profileOf(document({{"PayloadScope", "user"}}));
  profile->setInstallationDate(Date{kInstalledAt});
  profile->setAssignedUserName("alice");
  // Not a valid document (no identifier, a single payload dictionary), and not checked.
  const Dictionary archived{{"PayloadUUID", "U2"},
                            {"PayloadContent", Dictionary{{"PayloadType", "x"}}},
                            {"internalData", Dictionary{}},
                            {"PayloadVersion", 9},
                            {"PayloadRemovalDisallowed", true},
                            {"verificationStateCalculated", true},
                            {"verificationState", 2},
                            {"indexOfFailedVerificationSigner", 1},
                            {"signerName", "Someone"}};
  // Replaces state and does not merge it: the identifier, the name and the assigned user are
  // missing from the dictionary and so are cleared. The installation date is the exception and
  // keeps its old value.
  profile->setFromArchiverDictionary(&archived);
  EXPECT_EQ(profile->profileUUID(), "U2");
  EXPECT_FALSE(profile->profileIdentifier());
  EXPECT_FALSE(profile->name());
  EXPECT_FALSE(profile->configurationItems());  // not wrapped
  EXPECT_EQ(profile->internalData(), nullptr);  // an empty dictionary is no user data
  EXPECT_FALSE(profile->assignedUserName());
  ASSERT_TRUE(profile->installationDate());  // kept: the dictionary has none
  EXPECT_EQ(profile->installationDate()->secondsSinceReference, kInstalledAt);
  EXPECT_EQ(profile->profileVersion(), 9u);
  EXPECT_TRUE(profile->removaldisallowed());
  EXPECT_TRUE(profile->verificationStateCalculated());
  EXPECT_EQ(profile->verificationState(), 2);
  EXPECT_EQ(profile->indexOfFailedVerificationSigner(), 1u);
  EXPECT_EQ(profile->signerName(), "Someone");

  // "Not calculated" travels too: the state is computed again from the records.
  const Dictionary uncomputed{{"PayloadUUID", "U3"}, {"verificationState", 1}};
  // The dictionary gives a state of 1 but does not say it was calculated, so the 1 is not taken
  // over, and neither is the earlier 2 kept. Asking for the state then gives 0, as this profile
  // has no signer.
  profile->setFromArchiverDictionary(&uncomputed);
  EXPECT_FALSE(profile->verificationStateCalculated());
  EXPECT_EQ(profile->verificationState(), 0);

  qb::platform::LogCapture capture;
  profile->setFromArchiverDictionary(nullptr);
  EXPECT_TRUE(capture.contains("-[QBProfile setFromDictionary:NULL] called"));
  // A null dictionary is logged and leaves the earlier state as it was.
  EXPECT_EQ(profile->profileUUID(), "U3");
}

TEST(ProfileArchiverDictionary, CarriesTheAuthorizationHandleByItsExternalForm) {
  auto profile = profileOf(document());
  AuthorizationRef original = newAuthorization();
  profile->setAuthorizationRef(original);
  const Dictionary archived = profile->dictionaryForArchiver();
  // The handle itself is a pointer and has no meaning in a property list, so the dictionary
  // carries its external form, as data of a fixed length.
  const Value* form = archived.find("authorizationRefExternalForm");
  ASSERT_TRUE(form && form->isData());
  EXPECT_EQ(form->asData()->size(), kQBAuthorizationExternalFormLength);

  // Its own dictionary leaves the profile with a working handle on the same rights.
  profile->setFromArchiverDictionary(&archived);
  EXPECT_TRUE(authorizationIsAlive(profile->authorizationRef()));

  // A form of the wrong length is ignored; the held handle is released all the same.
  Dictionary shortForm = archived;
  shortForm.set("authorizationRefExternalForm", Data(std::vector<std::uint8_t>(31, 1)));
  profile->setFromArchiverDictionary(&shortForm);
  EXPECT_EQ(profile->authorizationRef(), nullptr);
}

TEST(ProfileArchiverDictionary, SetFromCopiesAnotherProfileWithAHandleOfItsOwn) {
  auto source = profileOf(document({{"PayloadOrganization", "Org"}}));
  source->setInstallationDate(Date{kInstalledAt});
  source->setUserData(Value("MDM"), "ManagedSource");
  // Sets the verification result by hand on a profile that was never signed, so "Signer" in the
  // copy can only have been carried over.
  source->setCachedVerification(1, QBProfile::kNoFailedSigner, std::string("Signer"));
  source->setAuthorizationRef(newAuthorization());

  auto copy = QBProfile::makeEmpty();
  copy->setFrom(source.get());
  EXPECT_EQ(copy->configurationProfileDictionary(), source->configurationProfileDictionary());
  EXPECT_TRUE(copy->verificationStateCalculated());
  EXPECT_EQ(copy->cachedSignerName(), "Signer");
  ASSERT_NE(copy->authorizationRef(), nullptr);
  // Each profile frees the handle it holds, so sharing one would free it twice. The copy must have
  // another handle, and that one has to outlive the source.
  EXPECT_NE(copy->authorizationRef(), source->authorizationRef());
  source.reset();  // frees the source's handle
  EXPECT_TRUE(authorizationIsAlive(copy->authorizationRef()));

  // The receiver itself, or nothing, changes nothing.
  const AuthorizationRef held = copy->authorizationRef();
  // A copy that released its handle before reading the source would destroy the very handle it
  // needs here. An equal pointer alone would not show that, so the handle is also tested for life.
  copy->setFrom(copy.get());
  EXPECT_EQ(copy->authorizationRef(), held);
  EXPECT_TRUE(authorizationIsAlive(held));
  qb::platform::LogCapture capture;
  copy->setFrom(nullptr);
  EXPECT_TRUE(capture.contains("-[QBProfile setFrom:NULL] called"));
  EXPECT_EQ(copy->profileIdentifier(), "com.example.archived");
}

TEST(ProfileKeyedArchive, ArchivesThatDoNotHoldExactlyAProfileGiveNone) {
  using qb::archive::archivedDataWithRootObject;
  // Wraps the given fields in an archived object of the profile class, so a row can spoil the
  // content while the class at the root stays right.
  const auto profileArchive = [](ObjectDictionary fields) {
    return archivedDataWithRootObject(Object(CodedObject{&QBProfile::archiveClass(), fields}))
        .value();
  };
  qb::platform::LogCapture capture;
  // No "ConfigurationProfileDictionary": an empty profile, not none.
  auto empty = QBProfile::profileFromArchivedData(profileArchive({}));
  ASSERT_NE(empty, nullptr);
  // Joins the fields with ||, so the check fails as soon as one of them is set.
  EXPECT_FALSE(empty->profileIdentifier() || empty->profileUUID() || empty->name() ||
               empty->configurationItems() || empty->installationDate());
  EXPECT_EQ(empty->internalData(), nullptr);
  EXPECT_EQ(empty->profileVersion(), 0u);
  EXPECT_FALSE(empty->verificationStateCalculated());

  // The rows fail at different depths: in the bytes, in the kind of object at the root, or in the
  // type of something inside the profile. A missing dictionary gives an empty profile, as above,
  // but one of the wrong type gives none.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty bytes", {}},
      {"not an archive", {1, 2, 3}},
      {"a dictionary at the root",
       archivedDataWithRootObject(
           Object(ObjectDictionary{{"ConfigurationProfileDictionary", Object(ObjectDictionary{})}}))
           .value()},
      // Our writer refuses this one, so it is spelled out in the archive's own terms.
      {"a URL inside the profile",
       qb::plist::writeBinary(
           Value(Dictionary{
               {"QBKeyedArchive", 1},
               {"root", Array{"object", "QBProfile",
                              Array{"dictionary", "ConfigurationProfileDictionary",
                                    Array{"dictionary", "PayloadUUID", Array{"url", "u"}}}}}}))
           .value()},
      {"a string for the dictionary", profileArchive({{"ConfigurationProfileDictionary", "x"}})},
      {"an error at the root",
       archivedDataWithRootObject(Object(JXError("QBProfile", -102))).value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a message from an earlier row would satisfy the check for this one.
    capture.clear();
    EXPECT_EQ(QBProfile::profileFromArchivedData(c.bytes), nullptr);
    // Empty bytes also give none, but no log line is asked of that row.
    if (!c.bytes.empty()) {
      EXPECT_TRUE(capture.contains("UnarchiveQBProfile failed"));
    }
  }
  EXPECT_TRUE(QBProfile::supportsSecureCoding());
}

TEST(ProfileKeyedArchive, AProvisioningStandInHasTheDocumentFieldsOnly) {
  const Dictionary d{{"PayloadIdentifier", "PP-UUID"},   {"PayloadUUID", "PP-UUID"},
                     {"PayloadDisplayName", "Team App"}, {"PayloadVersion", 1},
                     {"PayloadType", "Configuration"},   {"PayloadContent", Array{}}};
  auto profile = QBProfile::initForProvisioningProfile(&d);
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(profile->profileIdentifier(), "PP-UUID");
  EXPECT_EQ(profile->name(), "Team App");
  EXPECT_EQ(profile->profileVersion(), 1u);
  // No payloads and no validation, though a "Configuration" without payloads is not valid.
  EXPECT_FALSE(profile->configurationItems());
  EXPECT_EQ(profile->internalData(), nullptr);
  // Such a profile exists although validateKeys refuses it, so having a profile does not mean that
  // its keys are valid.
  EXPECT_FALSE(profile->validateKeys());
}

// Runs the archive reader, a program of its own, under `root` on the archive in `archive`, and
// returns what it wrote; the test fails when it does not exit cleanly.
std::vector<std::uint8_t> readInAnotherProcess(const std::string& root,
                                               const std::string& archive) {
  // fds[0] is the end to read from and fds[1] the end to write to; the child's standard output
  // becomes the latter.
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  const pid_t pid = ::fork();
  // In the child, execl returns only when it fails. The child then leaves through _exit and not
  // exit, so that the exit handlers and buffered output it inherited from the test program do not
  // run a second time.
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    const char* reader = QUORBIS_PROFILE_ARCHIVE_READER;
    ::execl(reader, reader, root.c_str(), archive.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent has closed its own write end above; otherwise read would never report the end of
  // the data, and the loop would hang. The output is drained before waitpid, because a child that
  // fills the pipe blocks until someone reads, while the parent would be waiting for it to exit.
  std::vector<std::uint8_t> in;
  std::uint8_t buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) in.insert(in.end(), buffer, buffer + n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED comes first. A child killed
  // by a signal fails here, and so does the 127 of a reader that could not be started.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return in;
}

// Keeps two file-system roots, of which only one has the test root certificate as an anchor.
// Moving from one to the other changes whether the same signature can be verified.
class SignedProfileArchive : public testing::Test {
 protected:
  void SetUp() override {
    // Both roots are constructed by now, the one without anchors last, so the trusting one is
    // selected by name.
    trusting_.use();
    qb::testing::writeFile(trusting_ / "etc/quorbis/anchors/root.pem",
                           TestPki::shared().root().certificatePem);
  }

  // Signs with the leaf and sends the intermediate along, so the chain can be completed from the
  // message with only the root certificate on disk.
  std::vector<std::uint8_t> signedDocument() const {
    const auto xml = qb::plist::writeXml(Value(document({{"PayloadScope", "System"}}))).value();
    qb::testing::SignOptions options;
    options.extraCertificates = {&TestPki::shared().intermediate()};
    return TestPki::shared().sign(xml, {&TestPki::shared().leaf()}, options);
  }

  qb::testing::TempRoot trusting_;
  qb::testing::TempRoot trustingNothing_;
};

TEST_F(SignedProfileArchive, AnotherProcessReadsTheProfileWithoutRecomputingItsVerification) {
  auto profile = QBProfile::initWithData(signedDocument());
  ASSERT_NE(profile, nullptr);
  // Asking for the state also computes and keeps it, which has to happen before archiving. In the
  // last test nobody asks first, and the archive then carries no result.
  ASSERT_EQ(profile->verificationState(), 1);
  ASSERT_EQ(profile->signerName(), "Profile Signer");
  profile->setInstallationDate(Date{kInstalledAt});
  profile->setAssignedUserName("_computerlevel");
  profile->setUserData(Value("MDM"), "ManagedSource");
  profile->setAuthorizationRef(newAuthorization());
  // The archive is made while the trusting root is still in use, so the result inside it comes
  // from there.
  const auto bytes = profile->archivedData();
  ASSERT_TRUE(bytes);

  // Where no anchor is trusted, computing the state again gives another answer; so the answer
  // the other process reports can only be the one that travelled.
  trustingNothing_.use();
  ASSERT_NE(QBProfile::initWithData(signedDocument())->verificationState(), 1);

  const auto archivePath = trustingNothing_ / "profile.archive";
  // The archive is binary and may contain NUL bytes, so it is passed with its size and not as a C
  // string.
  qb::testing::writeFile(
      archivePath, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  const auto reply = readInAnotherProcess(trustingNothing_.path().string(), archivePath.string());
  ASSERT_FALSE(reply.empty()) << "the child could not read the archive";
  auto parsed = qb::plist::read(reply);
  ASSERT_TRUE(parsed && parsed.value().isDictionary());
  const Dictionary& r = *parsed.value().asDictionary();
  // The reader ran under the root without anchors, so a state of 1 that was already there on
  // arrival cannot have been computed by it.
  EXPECT_EQ(*r.find("calculatedOnArrival"), Value(true));
  EXPECT_EQ(*r.find("cachedSigner"), Value("Profile Signer"));
  EXPECT_EQ(*r.find("state"), Value(1));
  EXPECT_EQ(*r.find("signer"), Value("Profile Signer"));
  // The external form names a handle of this process only; over there it rebuilds nothing.
  EXPECT_EQ(*r.find("hasAuthorization"), Value(false));

  Dictionary expected = profile->dictionaryForArchiver();
  // The handle's form is the one entry that may not survive the trip, so it is taken out;
  // everything else has to be equal.
  expected.erase("authorizationRefExternalForm");
  const Dictionary& theirs = *r.getDictionary("archiver");
  EXPECT_EQ(theirs, expected);
  EXPECT_EQ(*theirs.find("PayloadIdentifier"), Value("com.example.archived"));
  EXPECT_EQ(*theirs.find("PayloadUUID"), Value("8D3A-UUID"));
  EXPECT_EQ(*theirs.find("PayloadContent"), Value(*profile->configurationItems()));
  // The signer's records travel in the user data beside the finished result, so a receiver that
  // gets no result can still compute one.
  EXPECT_TRUE(theirs.getDictionary("internalData")->contains("CMSCertificatesInfo"));
  // The date has gone through the archive and the reader's reply, and still has to match bit for
  // bit.
  EXPECT_TRUE(sameBits(theirs.find("installationDate")->numberOr(0), kInstalledAt));
  // The cast names an integer type, so which Value is built does not depend on how the constant is
  // declared.
  EXPECT_EQ(*theirs.find("indexOfFailedVerificationSigner"),
            Value(static_cast<unsigned long long>(QBProfile::kNoFailedSigner)));
}

TEST_F(SignedProfileArchive, InTheSameProcessTheHandleComesBackToo) {
  auto profile = QBProfile::initWithData(signedDocument());
  ASSERT_NE(profile, nullptr);
  profile->setAuthorizationRef(newAuthorization());
  // `profile` still holds the original handle at this point, and the form is rebuilt in the
  // process that made it.
  auto read = QBProfile::profileFromArchivedData(*profile->archivedData());
  ASSERT_NE(read, nullptr);
  EXPECT_FALSE(read->verificationStateCalculated());  // never computed, so nothing travelled
  // Computed at this call from the signer records in the archive, with the trusting root still in
  // use.
  EXPECT_EQ(read->verificationState(), 1);
  EXPECT_TRUE(authorizationIsAlive(read->authorizationRef()));
  EXPECT_EQ(read->configurationProfileDictionary(), profile->configurationProfileDictionary());
}

}  // namespace
