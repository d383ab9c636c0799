/*
 * Builds configuration profiles from in-memory property lists and checks three things: which
 * documents are accepted, how a refusal is reported, and how an accepted profile answers about
 * removal, scope, user data, install state and authorization. The tests start from
 * minimalDocument(), change a key or two and pass the dictionary by address to
 * initWithConfigurationProfileDictionary, which returns null on refusal. Refusals over bad data
 * share one parameterized test fed by kRejects, where the log text tells the rules apart. Dates
 * come from nowPlus, so nothing depends on a fixed day.
 */
#include <gtest/gtest.h>
#include <quorbis/profile/QBProfile.h>

#include <chrono>

#include "platform/log/SystemLog.h"

namespace {

using qb::plist::Array;
using qb::plist::Date;
using qb::plist::Dictionary;
using qb::plist::Value;

// Has to pass validation as it stands, because each rejection row changes it and expects that
// change alone to cause the refusal. The display name "Example" is quoted in several expected log
// texts, so renaming it breaks those rows.
Dictionary minimalDocument() {
  return Dictionary{{"PayloadUUID", "2F1C-UUID"},
                    {"PayloadIdentifier", "com.example.profile"},
                    {"PayloadType", "Configuration"},
                    {"PayloadDisplayName", "Example"},
                    {"PayloadContent", Array{Dictionary{{"PayloadType", "com.example.a"},
                                                        {"PayloadUUID", "P-1"}}}}};
}

// Negative seconds give a moment in the past. The clock is read as fractional seconds, so two
// calls in quick succession can still differ.
Date nowPlus(double seconds) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return Date::fromUnix(std::chrono::duration<double>(since).count() + seconds);
}

TEST(QBProfileInit, ReadsTheDocumentFields) {
  Dictionary doc = minimalDocument();
  doc.set("PayloadOrganization", "Org");
  doc.set("PayloadDescription", "Desc");
  doc.set("PayloadVersion", 3);
  doc.set("PayloadRemovalDisallowed", true);
  doc.set("PayloadScope", "System");
  auto profile = QBProfile::initWithConfigurationProfileDictionary(&doc);
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(profile->name(), "Example");
  EXPECT_EQ(profile->organization(), "Org");
  EXPECT_EQ(profile->configurationDescription(), "Desc");
  EXPECT_EQ(profile->profileIdentifier(), "com.example.profile");
  EXPECT_EQ(profile->profileUUID(), "2F1C-UUID");
  EXPECT_EQ(profile->profileVersion(), 3u);
  EXPECT_TRUE(profile->removaldisallowed());
  ASSERT_TRUE(profile->configurationItems());
  EXPECT_EQ(profile->configurationItems()->size(), 1u);
  EXPECT_EQ(*profile->profileScope(), Value("System"));
  // The document supplies neither of these: the installation date is set later by
  // setInstallationDate, and reading the fields above has not set off a verification.
  EXPECT_FALSE(profile->installationDate());
  EXPECT_FALSE(profile->verificationStateCalculated());
}

// A lone dictionary becomes a list of one, so readers of configurationItems() can always expect a
// list. Text or a number in the same place is refused, as the rows below show.
TEST(QBProfileInit, WrapsASinglePayloadDictionary) {
  Dictionary doc = minimalDocument();
  doc.set("PayloadContent", Dictionary{{"PayloadType", "x"}});
  auto profile = QBProfile::initWithConfigurationProfileDictionary(&doc);
  ASSERT_NE(profile, nullptr);
  ASSERT_EQ(profile->configurationItems()->size(), 1u);
  EXPECT_TRUE((*profile->configurationItems())[0].isDictionary());
}

// The mutation is a plain function pointer, so its lambda cannot capture anything. The name
// becomes part of the test name and must therefore be unique and made of letters, digits or
// underscores.
struct RejectCase {
  const char* name;
  void (*mutate)(Dictionary&);
  const char* logged;  // null: nothing in particular
};

// A missing UUID and a wrongly typed one are the same failure with the same text. The display name
// differs: only a wrong type is refused, since a document without one is accepted further down.
const RejectCase kRejects[] = {
    {"UuidIsANumber", [](Dictionary& d) { d.set("PayloadUUID", 7); },
     "Configuration profile contains missing or invalid information for PayloadUUID"},
    {"UuidMissing", [](Dictionary& d) { d.erase("PayloadUUID"); },
     "Configuration profile contains missing or invalid information for PayloadUUID"},
    {"IdentifierMissing", [](Dictionary& d) { d.erase("PayloadIdentifier"); },
     "Configuration profile contains missing or invalid information for PayloadIdentifier"},
    {"DisplayNameIsANumber", [](Dictionary& d) { d.set("PayloadDisplayName", 1); },
     "Configuration profile contains invalid information for PayloadDisplayName"},
    {"ConfigurationWithoutPayloads", [](Dictionary& d) { d.erase("PayloadContent"); },
     "Configuration profile 'Example' does not contain any payloads"},
    {"ConfigurationWithEmptyPayloads", [](Dictionary& d) { d.set("PayloadContent", Array{}); },
     "Configuration profile 'Example' does not contain any payloads"},
    {"PayloadContentIsAText", [](Dictionary& d) { d.set("PayloadContent", "not a payload"); },
     "Configuration profile 'Example' contains a payload that is not a dictionary"},
    {"PayloadContentIsANumber", [](Dictionary& d) { d.set("PayloadContent", 7); },
     "Configuration profile 'Example' contains a payload that is not a dictionary"},
    {"OnePayloadIsNotADictionary",
     [](Dictionary& d) {
       // The first payload is good and the second is text, so one bad element refuses the whole
       // document wherever it stands in the list.
       d.set("PayloadContent", Array{Dictionary{{"PayloadType", "com.example.a"}}, "text"});
     },
     "Configuration profile 'Example' contains a payload that is not a dictionary"},
    {"PayloadsAreLists",
     [](Dictionary& d) {
       // The explicit Value keeps the inner list as a single element of the outer one. That
       // element contains a dictionary but is not one itself, and the lenient wrapping of a single
       // payload does not reach down to this level.
       d.set("PayloadContent", Array{Value(Array{Dictionary{{"PayloadType", "com.example.a"}}})});
     },
     "Configuration profile 'Example' contains a payload that is not a dictionary"},
    {"OtherTypesNeedDictionariesToo",
     [](Dictionary& d) {
       // This type may leave out its payloads altogether, but payloads that are present are still
       // checked one by one.
       d.set("PayloadType", "SystemConfiguration");
       d.set("PayloadContent", Array{Value(true)});
     },
     "Configuration profile 'Example' contains a payload that is not a dictionary"},
};

class QBProfileRejects : public testing::TestWithParam<RejectCase> {};

TEST_P(QBProfileRejects, FailsWithBadDataAndLogsTheRule) {
  // Has to exist before the profile is read, so that the line logged during the refusal is
  // captured.
  qb::platform::LogCapture capture;
  Dictionary doc = minimalDocument();
  GetParam().mutate(doc);
  // Starts out empty, so the assertion below proves that the call filled it.
  std::optional<JXError> error;
  EXPECT_EQ(QBProfile::initWithConfigurationProfileDictionary(&doc, &error), nullptr);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "QBProfile");
  EXPECT_EQ(error->code(), -103);
  EXPECT_TRUE(capture.contains(GetParam().logged)) << GetParam().logged;
}

// Takes the suffix of each test from the row's name, so a failure reads UuidIsANumber instead of a
// row index.
INSTANTIATE_TEST_SUITE_P(Validation, QBProfileRejects, testing::ValuesIn(kRejects),
                         [](const auto& row) { return std::string(row.param.name); });

// Absence is allowed in two places: the display name is optional, and only some types, such as
// "Configuration", must bring payloads.
TEST(QBProfileInit, AcceptsWhatValidationDoesNotExamine) {
  Dictionary noName = minimalDocument();
  noName.erase("PayloadDisplayName");
  EXPECT_NE(QBProfile::initWithConfigurationProfileDictionary(&noName), nullptr);

  Dictionary system = minimalDocument();
  system.set("PayloadType", "SystemConfiguration");
  system.erase("PayloadContent");
  EXPECT_NE(QBProfile::initWithConfigurationProfileDictionary(&system), nullptr);
}

// A null dictionary is reported as -102, apart from the -103 used for a document with bad content.
TEST(QBProfileInit, NullDictionaryIsAnInternalErrorAndTheSlotIsOnlyWrittenOnFailure) {
  std::optional<JXError> error;
  EXPECT_EQ(QBProfile::initWithConfigurationProfileDictionary(nullptr, &error), nullptr);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -102);

  // Filled beforehand so that any write on success would show, including one that merely clears
  // the slot.
  std::optional<JXError> untouched = JXError("Sentinel", 1);
  Dictionary doc = minimalDocument();
  EXPECT_NE(QBProfile::initWithConfigurationProfileDictionary(&doc, &untouched), nullptr);
  EXPECT_EQ(untouched->domain(), "Sentinel");
}

// The absolute date lies 86400 seconds ahead. The relative one is the installation at -100 plus
// 3600, which is 3500 seconds ahead, so it is earlier and wins.
TEST(QBProfileRemoval, EffectiveDateIsTheEarlierOfAbsoluteAndRelative) {
  Dictionary doc = minimalDocument();
  doc.set("RemovalDate", nowPlus(86400));
  doc.set("DurationUntilRemoval", 3600);
  auto profile = QBProfile::initWithConfigurationProfileDictionary(&doc);
  ASSERT_NE(profile, nullptr);
  const Date installed = nowPlus(-100);
  profile->setInstallationDate(installed);
  auto effective = profile->effectiveRemovalDate();
  ASSERT_TRUE(effective);
  EXPECT_DOUBLE_EQ(effective->secondsSinceReference, installed.secondsSinceReference + 3600);
}

// Text in these keys does not refuse the document. The values are dropped while it is read, so
// they do not turn up as user data either.
TEST(QBProfileRemoval, WronglyTypedRemovalKeysAreIgnored) {
  Dictionary doc = minimalDocument();
  doc.set("RemovalDate", "tomorrow");
  doc.set("DurationUntilRemoval", "soon");
  auto profile = QBProfile::initWithConfigurationProfileDictionary(&doc);
  ASSERT_NE(profile, nullptr);
  EXPECT_FALSE(profile->userDataForKey("RemovalDate"));
  EXPECT_FALSE(profile->userDataForKey("DurationUntilRemoval"));
  EXPECT_FALSE(profile->effectiveRemovalDate());

  doc.set("DurationUntilRemoval", 60);
  profile = QBProfile::initWithConfigurationProfileDictionary(&doc);
  // With no installation date, the 60 seconds count from the moment effectiveRemovalDate() is
  // called. This bound is taken after the profile is made and before that call, so a duration
  // counted from creation would fall short of it.
  const Date before = nowPlus(60);
  auto effective = profile->effectiveRemovalDate();
  ASSERT_TRUE(effective);
  EXPECT_GE(effective->secondsSinceReference, before.secondsSinceReference);
}

// An assigned user outranks the scope, except for the name kQBComputerLevel, which counts as the
// system. The scope itself is compared without regard to case.
TEST(QBProfileScope, SystemProfileRules) {
  Dictionary doc = minimalDocument();
  doc.set("PayloadScope", "SyStEm");
  auto profile = QBProfile::initWithConfigurationProfileDictionary(&doc);
  ASSERT_NE(profile, nullptr);
  EXPECT_TRUE(profile->isSystemProfile());  // no assigned user: the scope decides
  profile->setAssignedUserName(std::string("alice"));
  EXPECT_FALSE(profile->isSystemProfile());
  profile->setAssignedUserName(std::string(kQBComputerLevel));
  EXPECT_TRUE(profile->isSystemProfile());

  // The name is cleared first so that the pending user GUID is all that can overrule the System
  // scope.
  profile->setAssignedUserName(std::nullopt);
  profile->setUserData(Value("USER-GUID"), "_pendingUserGUID");
  EXPECT_FALSE(profile->isSystemProfile());
}

TEST(QBProfileUserData, NullValueRemovesAndReadsAreCopies) {
  Dictionary doc = minimalDocument();
  auto profile = QBProfile::initWithConfigurationProfileDictionary(&doc);
  // Even with the internal data set to null, removing a key that was not there leaves an empty
  // dictionary behind, not a null pointer.
  profile->setInternalData(nullptr);
  profile->setUserData(std::nullopt, "Missing");
  ASSERT_NE(profile->internalData(), nullptr);
  EXPECT_TRUE(profile->internalData()->empty());

  profile->setUserData(Array{"a"}, "List");
  // The list read back is the caller's own copy. Appending to it leaves the stored list at one
  // element, so a change has to be written back with setUserData.
  auto copy = profile->userDataForKey("List");
  copy->asArray()->push_back("b");
  EXPECT_EQ(profile->userDataForKey("List")->asArray()->size(), 1u);
}

// An install counts as finished when there is an installation date and no _installPending entry,
// so the date alone is not enough.
TEST(QBProfileState, InstallFinishedAndSourcePredicates) {
  Dictionary doc = minimalDocument();
  auto profile = QBProfile::initWithConfigurationProfileDictionary(&doc);
  EXPECT_FALSE(profile->installFinished());
  profile->setInstallationDate(nowPlus(0));
  profile->setUserData(Value(1), "_installPending");
  EXPECT_FALSE(profile->installFinished());
  profile->removeUserData(nullptr, "_installPending");
  EXPECT_TRUE(profile->installFinished());

  profile->setUserData(Value("MDM"), "ManagedSource");
  EXPECT_TRUE(profile->installedByMDM());
  EXPECT_FALSE(profile->installedFromKY());

  // Expiry is read from user data at the time of the call, so replacing the entry turns an expired
  // profile back into a current one.
  profile->setUserData(Value(nowPlus(-1)), "PayloadExpirationDate");
  EXPECT_TRUE(profile->payloadIsExpired());
  profile->setUserData(Value(nowPlus(3600)), "PayloadExpirationDate");
  EXPECT_FALSE(profile->payloadIsExpired());
}

TEST(QBProfileAuthorization, BadExternalDataKeepsTheHandleAndEmptyDataReleasesIt) {
  qb::platform::LogCapture capture;
  Dictionary doc = minimalDocument();
  auto profile = QBProfile::initWithConfigurationProfileDictionary(&doc);
  AuthorizationRef ref = nullptr;
  ASSERT_EQ(QBAuthorizationCreate(&ref), 0);
  profile->setAuthorizationRef(ref);

  // One byte less than the form tried next, so it is refused for its length. The 32 bytes after it
  // get past that check and fail when they are turned into a handle, which logs a different text.
  const qb::plist::Data shortForm(std::vector<std::uint8_t>(31, 1));
  profile->setAuthorizationFromData(&shortForm);
  EXPECT_EQ(profile->authorizationRef(), ref);
  EXPECT_TRUE(capture.contains("Bad external authorization data passed to"));

  const qb::plist::Data unknownForm(std::vector<std::uint8_t>(32, 7));
  profile->setAuthorizationFromData(&unknownForm);
  EXPECT_EQ(profile->authorizationRef(), ref);
  EXPECT_TRUE(capture.contains("unable to create authorization from data"));

  QBAuthorizationExternalForm form{};
  ASSERT_EQ(QBAuthorizationMakeExternalForm(ref, &form), 0);
  const qb::plist::Data goodForm(std::span<const std::uint8_t>(form.data(), form.size()));
  profile->setAuthorizationFromData(&goodForm);
  EXPECT_NE(profile->authorizationRef(), nullptr);
  EXPECT_NE(profile->authorizationRef(), ref);  // the old handle was freed and replaced

  // Empty data is a request to let go of the handle, not a malformed form, so the result is null
  // and the previous handle is not kept.
  const qb::plist::Data empty;
  profile->setAuthorizationFromData(&empty);
  EXPECT_EQ(profile->authorizationRef(), nullptr);
}

}  // namespace
