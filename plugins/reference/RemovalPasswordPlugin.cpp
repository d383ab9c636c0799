// The removal-password plug-in ("com.zorvane.profileRemovalPassword"). The payload's
// "RemovalPassword" guards the profile's removal; the library (or, for a caller that may not read
// it, the agent) compares it when a removal is asked for, so there is nothing to apply: the plug-in checks the payload and reports it handled.
// The password never appears in anything it logs or answers.
#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/JXErrorCodes.h>
#include <quorbis/plugins/PayloadPresentation.h>
#include <quorbis/plugins/QBProfileDomainService.h>

#include "PluginMain.h"

namespace {

using qb::archive::Object;
using qb::archive::ObjectDictionary;

// Each operation calls noteActivity before anything else, so that a request which ends early still
// counts against the idle exit. A new operation has to do the same, or the process could count as
// idle while it is being used.
class RemovalPasswordHandler : public QBProfileDomainServiceConnectionHandler {
 public:
  // Accepts two forms of the password: a string that is not empty, or an empty data value. A null
  // payload, a missing key, an empty string and data with bytes in it are all refused with the
  // same error.
  bool qbValidatePayload(const ObjectDictionary* payload, const std::shared_ptr<QBProfile>&,
                         std::uint32_t&, std::optional<JXError>* error) override {
    qb::reference::noteActivity();
    const Object* password = payload != nullptr ? payload->find("RemovalPassword") : nullptr;
    const std::string* text = password != nullptr ? password->asString() : nullptr;
    // A caller that is not the super-user gets its stored profiles from the agent without the
    // password (an empty data value in its place): the password is there, in the agent's keeping.
    const qb::plist::Data* withheld = password != nullptr ? password->asData() : nullptr;
    // This has to come before the test of the text: a data value has no string form, so a withheld
    // password would otherwise be refused as missing.
    if (withheld != nullptr && withheld->empty()) return true;
    if (text == nullptr || text->empty()) {
      qb::setError(error, JXError::JXErrorWithDomain(
                              qb::kConfigProfilePluginDomain,
                              qb::kProfilePluginErrorDomain_PluginPayloadNotValidError,
                              "The removal password payload has no password.", std::nullopt));
      return false;
    }
    return true;
  }

  // Returning true is what reports the payload as handled. The optional outputs stay as the caller
  // passed them.
  bool qbInstallPayload(const ObjectDictionary*, const std::shared_ptr<QBProfile>&,
                        const std::shared_ptr<QBProfile>&, std::optional<Object>&,
                        std::optional<JXError>*) override {
    qb::reference::noteActivity();
    return true;
  }

  // Mirrors the install: nothing was applied, so there is nothing to undo, and the removal
  // succeeds whatever the payload holds.
  bool qbRemovePayload(const ObjectDictionary*, const std::shared_ptr<QBProfile>&,
                       std::optional<Object>&, std::optional<JXError>*) override {
    qb::reference::noteActivity();
    return true;
  }

  // Builds the details as a property list dictionary, then turns it into an object in one step at
  // the end. The helpers take the texts by address, which is why they are named locals here.
  bool qbBuildDisplayDetails(std::optional<Object>& details, const ObjectDictionary* payload,
                             const std::shared_ptr<QBProfile>&, std::optional<JXError>*) override {
    qb::reference::noteActivity();
    const std::optional<qb::plist::Dictionary> fields = asPlist(payload);
    qb::plist::Dictionary info;
    const std::string type = "com.zorvane.profileRemovalPassword";
    const std::string name = "Removal Password";
    const std::string plural = "Removal Passwords";
    QBGDI_SetSummary(&info, &type, &name, &plural);
    QBGDI_SetDetailsTitle(&info, name);
    // Whether there is one, never what it is.
    const std::string title = "Password";
    // The row is built from one of two fixed words, so the password's own text never enters the
    // answer. A payload that could not be converted is passed on as null.
    const qb::plist::Value state(
        QBMF_IsKeyMissing(fields ? &*fields : nullptr, kPasswordKey) ? "not set" : "set");
    QBGDI_AddDetailsRow(&info, &title, &state);
    details = Object::fromPlist(qb::plist::Value(std::move(info)));
    return true;
  }

  // The helper is given the address of the results array and the array is read once the fields are
  // added, so it has to be declared before the helper and outlive it.
  bool qbBuildMissingInfo(std::optional<Object>& missingInfo, const ObjectDictionary* payload,
                          const std::shared_ptr<QBProfile>& profile,
                          std::optional<JXError>*) override {
    qb::reference::noteActivity();
    const std::optional<qb::plist::Dictionary> fields = asPlist(payload);
    qb::plist::Array results;
    auto helper = QBProfileMissingFieldHelper::helperForPayload(fields ? &*fields : nullptr,
                                                                profile, &results);
    // Having nothing to ask for is a success, not an error: the output is left untouched and the
    // call returns true.
    if (helper == nullptr || !helper->isKeyMissing(kPasswordKey)) return true;
    // The header and the section come before the field, so that the field is added under them.
    helper->setPayloadHeader("Removal Password");
    helper->startSection("The password that will be asked for when the profile is removed");
    helper->addMissingField("Password", kPasswordKey, true, true);
    missingInfo = Object::fromPlist(qb::plist::Value(std::move(results)));
    return true;
  }

  // The warning does not depend on what the payload holds: the same text is added whether or not
  // the password can be read.
  bool qbBuildAdditionalWarnings(std::optional<Object>& warnings, const Object*,
                                 const ObjectDictionary* payload,
                                 const std::shared_ptr<QBProfile>& profile,
                                 std::optional<JXError>*) override {
    qb::reference::noteActivity();
    const std::optional<qb::plist::Dictionary> fields = asPlist(payload);
    auto helper =
        QBProfileAdditionalWarningsHelper::helperForPayload(fields ? &*fields : nullptr, profile);
    helper->addWarningWithTitle("Removal needs the password",
                                "Once installed, this profile can only be removed by someone "
                                "who knows its removal password, or by an administrator.");
    warnings = Object::fromPlist(qb::plist::Value(helper->warnings()));
    return true;
  }

 private:
  // qbValidatePayload spells the same key out as a literal, so the two have to change together.
  static constexpr std::string_view kPasswordKey = "RemovalPassword";

  // Converts a copy of the payload, leaving the caller's untouched. The result is empty for a null
  // payload, for one with no property list form and for one that does not convert to a dictionary.
  // Callers hand out a pointer to the dictionary inside the result, so they keep it in a local for
  // the whole call.
  static std::optional<qb::plist::Dictionary> asPlist(const ObjectDictionary* payload) {
    if (payload == nullptr) return std::nullopt;
    std::optional<qb::plist::Value> value = Object(*payload).toPlist();
    if (!value || value->asDictionary() == nullptr) return std::nullopt;
    return std::move(*value->asDictionary());
  }
};

}  // namespace

int main(int argc, char** argv) {
  return qb::reference::runPlugin(
      argc, argv, qb::plugins::RootClass::of<RemovalPasswordHandler>("RemovalPasswordHandler"));
}
