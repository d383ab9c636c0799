// The tools module's side of payload presentation, through the loader against the reference
// plug-ins: what each owning plug-in says of its payload, and the missing-field implementation's
// record of it.
#include <quorbis/plugins/PayloadPresentation.h>

#include "ToolsHostFixture.h"
#include "support/ChildProcess.h"

namespace qb::tools::testing {
namespace {

using Presentation = ToolsHost;

TEST_F(Presentation, EachOwnedPayloadIsDescribedByItsPlugIn) {
  const std::string failures = qb::testing::runInChild([]() -> std::string {
    // The first payload's type belongs to the removal password plug-in and its password is left
    // empty, so there is a field to ask for. No descriptor of the fixture claims the second type.
    auto profile =
        makeProfile("com.example.shown",
                    Array{payload(kRemovalPasswordService, "RP-1", {{"RemovalPassword", ""}}),
                          payload("com.example.nobody", "OTHER-1")});
    std::optional<JXError> error;
    auto presentation = QB_CopyProfilePresentation(profile, "_computerlevel", &error);
    if (!presentation) return "no presentation: " + (error ? error->localizedDescription() : "");
    // Entries follow the order of the payloads, which is why the checks below can use index 0 for
    // the owned one and index 1 for the other.
    if (presentation->size() != 2) return "one entry per payload";
    const Dictionary* owned = (*presentation)[0].asDictionary();
    // The whole form is compared, down to `SecureEntry`, so a plug-in that renames a key or adds
    // one fails here.
    const Dictionary expectedFields{
        {"PayloadUUID", "RP-1"},
        {"PayloadType", kRemovalPasswordService},
        {"Header", "Removal Password"},
        {"Sections",
         Array{Dictionary{
             {"Fields", Array{Dictionary{{"Label", "Password"},
                                         {"Key", "RemovalPassword"},
                                         {"Required", true},
                                         {"SecureEntry", true}}}},
             {"Title", "The password that will be asked for when the profile is removed"}}}}};
    // `owned` is null if the entry is not a dictionary. The check carries that through as a
    // missing array, so the child returns a message and does not crash.
    const Array* missing = owned ? owned->getArray("MissingFields") : nullptr;
    if (missing == nullptr || *missing != Array{expectedFields}) return "missing fields";
    const Dictionary* info = owned->getDictionary("DisplayInformation");
    // Only the presence of the description is required, so its wording may change freely. The
    // warnings are likewise only counted.
    if (info == nullptr || info->getString("DescName") == nullptr) return "display information";
    const Array* warnings = owned->getArray("Warnings");
    if (warnings == nullptr || warnings->size() != 1) return "warnings";
    // Exact equality also rules out an empty `MissingFields` or `Warnings` on a payload that no
    // plug-in described.
    if (*(*presentation)[1].asDictionary() !=
        Dictionary{{"PayloadUUID", "OTHER-1"}, {"PayloadType", "com.example.nobody"}}) {
      return "an unowned payload is only named";
    }
    return "";
  });
  EXPECT_EQ(failures, "");
}

TEST_F(Presentation, TheRecorderKeepsTheDocumentedForm) {
  const std::string failures = qb::testing::runInChild([]() -> std::string {
    const Dictionary first{{"PayloadUUID", "P-1"}, {"PayloadType", "t"}, {"User", ""}};
    const Dictionary second{{"PayloadUUID", "P-2"}, {"PayloadType", "t"}};
    // Both helpers write to this one array, and calls to them must not mix: each fills the entry
    // of its own payload, with the entry of `a` ahead of that of `b`.
    Array results;
    auto a = QBProfileMissingFieldHelper::helperForPayload(&first, nullptr, &results);
    auto b = QBProfileMissingFieldHelper::helperForPayload(&second, nullptr, &results);
    if (a == nullptr || b == nullptr) return "no helper from the module";
    // A key that is present but holds an empty string counts as missing: "User" is "" and is
    // reported, while "PayloadType" is "t" and is not.
    if (!a->isKeyMissing("User") || a->isKeyMissing("PayloadType")) return "isKeyMissing";
    a->setPayloadIconImagePath("/icon.png", "Icon");
    a->setTopPrompt("Fill these in");
    // No section has been started yet, so this field goes into a section of its own without a
    // `Title`. The two flags are required and secure entry, in that order, as the User field below
    // shows with true and false.
    a->addMissingField("Early", "e", false, false);
    // Fields added from here on go into "Account"; the earlier one stays where it was.
    a->startSection("Account");
    const Dictionary options{{"Choices", Array{"x", "y"}}};
    a->addMissingFieldWithOptions("User", "User", true, false, &options);
    // The section that `a` has open does not carry over: the field of `b` lands in an untitled
    // section of its own entry.
    b->addMissingField("Other", "o", true, true);
    // Keys appear only when they were set. The entry for P-2 has no icon or prompt, and only the
    // User field carries `Options`.
    const Array expected{
        Dictionary{
            {"PayloadUUID", "P-1"},
            {"PayloadType", "t"},
            {"Sections", Array{Dictionary{{"Fields", Array{Dictionary{{"Label", "Early"},
                                                                      {"Key", "e"},
                                                                      {"Required", false},
                                                                      {"SecureEntry", false}}}}},
                               Dictionary{{"Fields", Array{Dictionary{{"Label", "User"},
                                                                      {"Key", "User"},
                                                                      {"Required", true},
                                                                      {"SecureEntry", false},
                                                                      {"Options", options}}}},
                                          {"Title", "Account"}}}},
            {"IconImagePath", "/icon.png"},
            {"IconTitle", "Icon"},
            {"TopPrompt", "Fill these in"}},
        Dictionary{
            {"PayloadUUID", "P-2"},
            {"PayloadType", "t"},
            {"Sections", Array{Dictionary{{"Fields", Array{Dictionary{{"Label", "Other"},
                                                                      {"Key", "o"},
                                                                      {"Required", true},
                                                                      {"SecureEntry", true}}}}}}}}};
    return results == expected ? "" : "results differ";
  });
  EXPECT_EQ(failures, "");
}

}  // namespace
}  // namespace qb::tools::testing
