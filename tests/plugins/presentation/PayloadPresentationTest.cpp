/*
 * Checks the helpers with which a plug-in describes a payload: key paths, display dictionaries,
 * localized text, warnings and missing fields. The setters fill a dictionary the caller owns, and
 * the missing-field helper passes calls to an implementation that the current tools interface may
 * supply. Log messages are part of what is checked, so a LogCapture must be alive before the call
 * that logs. The temporary root and the tools overrides last for their scope.
 */
#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/plugins/PayloadPresentation.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/errors/MessageTables.h"
#include "platform/base/ScopedOverride.h"
#include "platform/log/SystemLog.h"
#include "plugins/tools/ToolsInterface.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using qb::platform::LogCapture;
using qb::plist::Array;
using qb::plist::Dictionary;
using qb::plist::Value;

// In a key, % becomes %25 and a dot becomes %2E, so a bare dot in a path separates parts.
// Splitting comes before decoding: the key %2E is stored as %252E and decodes once, back to %2E.
TEST(KeyPaths, EscapeJoinAndSplitBack) {
  EXPECT_EQ(QBMF_AddDictKeyToKeyPath("a", "b.c%"), "a.b%2Ec%25");
  EXPECT_EQ(QBMF_SplitKeyPaths("a.b%2Ec%25"), (std::vector<std::string>{"a", "b.c%"}));
  EXPECT_EQ(QBMF_AddDictKeyToKeyPath("", "x.y"), "x%2Ey");
  // An empty key is still a part and keeps its dot, while an empty path before a key adds none.
  EXPECT_EQ(QBMF_AddDictKeyToKeyPath("a", ""), "a.");
  EXPECT_EQ(QBMF_AddArrayIndexToKeyPath("", 0), "#0");
  EXPECT_EQ(QBMF_AddArrayIndexToKeyPath("a", 3), "a.#3");
  EXPECT_EQ(QBMF_SplitKeyPaths("a..#3"), (std::vector<std::string>{"a", "", "#3"}));
  // A key that is itself an escape sequence survives the round trip.
  const std::string path = QBMF_AddDictKeyToKeyPath(QBMF_AddDictKeyToKeyPath("", "%2E"), "#1");
  EXPECT_EQ(QBMF_SplitKeyPaths(path), (std::vector<std::string>{"%2E", "#1"}));
}

// The number 0 counts as present. A null payload counts as missing and an empty key as not
// missing; both are logged.
TEST(KeyPaths, AKeyIsMissingWhenAbsentOrAnEmptyString) {
  const Dictionary payload{{"Zero", 0}, {"Empty", ""}, {"Name", "x"}};
  EXPECT_FALSE(QBMF_IsKeyMissing(&payload, "Zero"));
  EXPECT_FALSE(QBMF_IsKeyMissing(&payload, "Name"));
  EXPECT_TRUE(QBMF_IsKeyMissing(&payload, "Empty"));
  EXPECT_TRUE(QBMF_IsKeyMissing(&payload, "Absent"));
  LogCapture log;
  EXPECT_TRUE(QBMF_IsKeyMissing(nullptr, "Name"));
  EXPECT_TRUE(log.contains("QBMF_IsKeyMissing: Payload is NULL"));
  EXPECT_FALSE(QBMF_IsKeyMissing(&payload, ""));
  EXPECT_TRUE(log.contains("QBMF_IsKeyMissing: Key is missing"));
}

TEST(DisplayInformation, TheSettersFillTheDictionary) {
  Dictionary info;
  const std::string type = "com.example.t", name = "Thing", title = "Size", style = "bold";
  // A null or empty argument leaves its key out, as the expected dictionary below shows: the third
  // text here, the note and the details title yield nothing.
  QBGDI_SetSummary(&info, &type, &name, nullptr);
  QBGDI_SetSummaryNote(&info, "");
  QBGDI_SetDetailsTitle(&info, "");
  QBGDI_RequestPayloadHidden(&info);
  const Value empty(""), number(42), text("big");
  QBGDI_AddDetailsRow(&info, &title, &empty);  // no row for an empty value
  const Value none(Array{});
  QBGDI_AddDetailsRow(&info, &title, &none);
  // A row without a title still appears, with an empty title, and its number is written as the
  // text 42.
  QBGDI_AddDetailsRow(&info, nullptr, &number);
  QBGDI_AddDetailsRowWithStyle(&info, &title, &text, &style);
  QBGDI_AddDetailsRow(nullptr, &title, &text);
  EXPECT_EQ(
      info,
      (Dictionary{
          {"GroupedPayloadTypeForUI", "com.example.t"},
          {"DescName", "Thing"},
          {"Hidden", true},
          {"Details", Array{Dictionary{{"Title", ""}, {"Value", "42"}},
                            Dictionary{{"Title", "Size"}, {"Value", "big"}, {"Style", "bold"}}}}}));

  const QBBundle bundle{"/usr/share/example.bundle"};
  const std::string table = "Types";
  QBGDI_SetPayloadLocStringsInfo(&info, &type, &bundle, &table, nullptr);
  EXPECT_EQ(*info.getString("PayloadType_StringsDictBundlePath"), bundle.path);
  // Null arguments remove what the earlier call set, here the type and the bundle path, instead of
  // leaving it.
  QBGDI_SetPayloadLocStringsInfo(&info, nullptr, nullptr, &table, nullptr);
  EXPECT_FALSE(info.contains("GroupedPayloadTypeForUI"));
  EXPECT_FALSE(info.contains("PayloadType_StringsDictBundlePath"));
  EXPECT_EQ(*info.getString("PayloadType_StringsDictTable"), table);
}

TEST(LocalizedStrings, AMissingTextIsNoneAndTheMarkerOnlyCountsForFormats) {
  qb::testing::TempRoot root("qbl");
  // Message tables are reset here and at the end, so that texts from this root and those of other
  // tests do not mix.
  qb::detail::resetMessageTablesForTesting();
  const fs::path tables = root / "bundles/Plugin.bundle/Resources/en";
  fs::create_directories(tables);
  auto xml = qb::plist::writeXml(Value(Dictionary{
      {"Greeting", "Hello %@, %d left"}, {"Marker", "!Missing>"}, {"Blank", "\t\nMissing\r"}}));
  ASSERT_TRUE(xml);
  qb::testing::writeFile(tables / "Localizable.strings", std::string(xml->begin(), xml->end()));
  // The bundle path is absolute but is looked up below the temporary root, where the table was
  // written.
  const QBBundle bundle{"/bundles/Plugin.bundle"};

  const Value arguments[] = {Value("jo"), Value(3)};
  EXPECT_EQ(QBMF_GetLocStrFmt(&bundle, "Greeting", arguments), "Hello jo, 3 left");
  LogCapture log;
  EXPECT_EQ(QBMF_GetLocStrFmt(&bundle, "Marker"), std::nullopt);
  EXPECT_TRUE(
      log.contains("Unable to find localized string for key: Marker in bundle: "
                   "/bundles/Plugin.bundle"));
  // !Missing> is none for a format but plain text here; this lookup treats the other form, Missing
  // between a tab, newline and return, as none.
  EXPECT_EQ(QBGDI_GetOptLocStr(&bundle, "Marker"), "!Missing>");
  EXPECT_EQ(QBGDI_GetOptLocStr(&bundle, "Blank"), std::nullopt);
  log.clear();
  EXPECT_EQ(QBGDI_GetLocStr(&bundle, "Absent"), std::nullopt);
  EXPECT_TRUE(log.contains("Unable to find localized string for key: Absent"));
  qb::detail::resetMessageTablesForTesting();
}

// An empty title or message gives no key, and without a payload there is no ProfileUUID.
TEST(Warnings, EachWarningCarriesThePayloadAndWhatIsGiven) {
  const Dictionary payload{{"PayloadUUID", "P-1"}};
  auto helper = QBProfileAdditionalWarningsHelper::helperForPayload(&payload, nullptr);
  helper->addWarningWithTitle("Title", "");
  helper->addWarningWithTitle("", "Message");
  EXPECT_EQ(helper->warnings(),
            (Array{Dictionary{{"ProfileUUID", "P-1"}, {"Title", "Title"}},
                   Dictionary{{"ProfileUUID", "P-1"}, {"Message", "Message"}}}));
  auto anonymous = QBProfileAdditionalWarningsHelper::helperForPayload(nullptr, nullptr);
  anonymous->addWarningWithTitle("T", "M");
  EXPECT_EQ(anonymous->warnings(), (Array{Dictionary{{"Title", "T"}, {"Message", "M"}}}));
}

// An implementation of the older kind (no icon, no options) or the newer one, recording calls.
class RecordingImpl : public QBProfileMissingFieldHelperProtocol {
 public:
  explicit RecordingImpl(bool newer) : newer_(newer) {}
  // One key is missing and others are not, so a test can tell this answer from the false of a
  // helper without implementation.
  bool isKeyMissing(std::string_view key) override { return key == "Password"; }
  void setPayloadIconImagePath(std::string_view path, std::string_view) override {
    calls.push_back("icon " + std::string(path));
  }
  void setPayloadHeader(std::string_view text) override {
    calls.push_back("header " + std::string(text));
  }
  void startSection(std::string_view text) override {
    calls.push_back("section " + std::string(text));
  }
  // field4 and field5 tell which of the two calls arrived, by their number of parameters.
  void addMissingField(std::string_view label, std::string_view, bool, bool) override {
    calls.push_back("field4 " + std::string(label));
  }
  void addMissingFieldWithOptions(std::string_view label, std::string_view, bool, bool,
                                  const Dictionary* options) override {
    calls.push_back("field5 " + std::string(label) + (options ? " options" : ""));
  }
  // Null results make preparation fail, which the helperForPayload test uses to provoke a refusal.
  bool initForPayload(const Dictionary*, const std::shared_ptr<QBProfile>&,
                      Array* results) override {
    return results != nullptr;
  }
  void setTopPrompt(std::string_view text) override {
    calls.push_back("prompt " + std::string(text));
  }
  // The older kind leaves the answer to the base class, which does not report the icon and options
  // calls; the newer one claims every selector.
  bool respondsToSelector(std::string_view selector) const override {
    return newer_ || QBProfileMissingFieldHelperProtocol::respondsToSelector(selector);
  }

  std::vector<std::string> calls;

 private:
  bool newer_;
};

TEST(MissingFieldHelper, PassesCallsOnAsTheImplementationAllows) {
  const Dictionary options{{"Choices", Array{"a"}}};
  auto older = std::make_shared<RecordingImpl>(false);
  auto helper = QBProfileMissingFieldHelper::initWithImpl(older);
  LogCapture log;
  helper->setPayloadIconImagePath("/icon.png", "Icon");
  helper->setPayloadHeader("H");
  helper->setTopPrompt("P");
  helper->startSection("S");
  helper->addMissingField("Plain", "k", true, false);
  helper->addMissingFieldWithOptions("Options", "k", true, false, &options);
  EXPECT_TRUE(helper->isKeyMissing("Password"));
  EXPECT_EQ(older->calls, (std::vector<std::string>{"header H", "prompt P", "section S",
                                                    "field4 Plain", "field4 Options"}));
  // The one record is for the options that were lost; the skipped icon call is not logged.
  EXPECT_EQ(log.records().size(), 1u);
  EXPECT_TRUE(log.contains("ZEVTools version too old to support -addMissingField:options:"));

  auto newer = std::make_shared<RecordingImpl>(true);
  helper = QBProfileMissingFieldHelper::initWithImpl(newer);
  helper->setPayloadIconImagePath("/icon.png", "Icon");
  helper->addMissingField("Plain", "k", true, false);
  helper->addMissingFieldWithOptions("Options", "k", true, false, &options);
  // With a newer implementation the plain call also arrives as the options call, with null
  // options.
  EXPECT_EQ(newer->calls,
            (std::vector<std::string>{"icon /icon.png", "field5 Plain", "field5 Options options"}));

  log.clear();
  EXPECT_FALSE(helper->initForPayload(nullptr, nullptr, nullptr));
  EXPECT_TRUE(log.contains("-[QBProfileMissingFieldHelper initForPayload] should not be called"));
  auto empty = QBProfileMissingFieldHelper::initWithImpl(nullptr);
  EXPECT_TRUE(log.contains("-[QBProfileMissingFieldHelper initWithImpl:NULL]"));
  // A helper without implementation accepts calls and does nothing; a question gets false.
  empty->addMissingField("x", "y", true, true);
  EXPECT_FALSE(empty->isKeyMissing("Password"));
}

TEST(MissingFieldHelper, IsMadeFromTheToolsInterfacesClass) {
  // Static, so that the lambda without captures below can return its address and it outlives the
  // helpers made from it.
  static const qb::tools::MissingFieldHelperClass kClass{
      "Recording", [] {
        return std::static_pointer_cast<QBProfileMissingFieldHelperProtocol>(
            std::make_shared<RecordingImpl>(true));
      }};
  qb::tools::ToolsOps ops;
  ops.missingFieldHelperClass = [](void*) { return &kClass; };
  Array results;
  {
    qb::platform::ScopedOverride<const qb::tools::ToolsInterface> tools{
        qb::tools::ToolsInterface(&ops)};
    EXPECT_NE(QBProfileMissingFieldHelper::helperForPayload(nullptr, nullptr, &results), nullptr);
    // An implementation that cannot be prepared gives no helper.
    LogCapture log;
    EXPECT_EQ(QBProfileMissingFieldHelper::helperForPayload(nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE(log.contains("QBProfileMissingFieldHelperProtocol implementor not found."));
  }
  // Without operations there is no helper class, and the presentation fails with code -99.
  qb::platform::ScopedOverride<const qb::tools::ToolsInterface> none{qb::tools::ToolsInterface()};
  EXPECT_EQ(QBProfileMissingFieldHelper::helperForPayload(nullptr, nullptr, &results), nullptr);
  std::optional<JXError> error;
  EXPECT_EQ(QB_CopyProfilePresentation(nullptr, "_computerlevel", &error), std::nullopt);
  EXPECT_TRUE(error && error->code() == -99);
}

}  // namespace
