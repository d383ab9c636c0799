// A payload plug-in for the tools module's tests ("com.example.hosting"): installing its payload
// makes the host requests the payload asks for and records their outcomes in the profile's user
// data, which travels back to the host. A payload with "Crash" ends the process mid-install; one
// with "Refuse" is refused, and one with "RefuseRemoval" cannot be removed.
#include <quorbis/foundation/JXError.h>
#include <quorbis/plugins/QBProfileDomainService.h>
#include <quorbis/profile/QBProfile.h>

#include <cstdlib>
#include <string>

namespace {

using qb::archive::Object;
using qb::archive::ObjectDictionary;

// On success any error is ignored. "failed" covers a request that returns false without an error,
// so the host can tell that apart from "ConfigProfilePluginDomain -50".
std::string outcome(bool ok, const std::optional<JXError>& error) {
  if (ok) return "ok";
  return error ? error->domain() + " " + std::to_string(error->code()) : "failed";
}

class HostingHandler : public QBProfileDomainServiceConnectionHandler {
 public:
  // Runs the requests in a fixed order and returns true even if some of them fail, since the test
  // judges each recorded outcome. The error is reset before each later request so that an old one
  // cannot be recorded against it.
  bool qbInstallPayload(const ObjectDictionary* payload, const std::shared_ptr<QBProfile>& profile,
                        const std::shared_ptr<QBProfile>&, std::optional<Object>& actions,
                        std::optional<JXError>* outError) override {
    if (payload == nullptr || profile == nullptr) return false;
    // Aborts before anything is recorded or answered, so the host sees its connection break off
    // and not an error reply.
    if (payload->contains("Crash")) std::abort();
    if (payload->contains("Refuse")) {
      if (outError != nullptr) *outError = JXError("ConfigProfilePluginDomain", -310);
      return false;
    }

    std::vector<std::shared_ptr<QBProfile>> profiles;
    std::optional<JXError> error;
    // The true argument asks for the device's profiles; the later query passes false for those of
    // the user.
    bool ok = hostGetProfiles(&profiles, true, &error);
    std::string identifiers;
    for (const auto& each : profiles) {
      identifiers += each->profileIdentifier().value_or("?") + ";";
    }
    profile->setUserData(qb::plist::Value(outcome(ok, error) + " " + identifiers),
                         "DeviceProfiles");

    const std::vector<std::string> types = {"com.example.hosting"};
    error.reset();
    // The vector still holds the device profiles, so the expected count of 1 also relies on this
    // call replacing its contents. The profile being installed has the same payload type and is
    // left out by its identifier.
    ok = hostGetProfilesWithPayloadTypesIgnoringProfile(
        &profiles, false, &types, profile->profileIdentifier().value_or(""), &error);
    profile->setUserData(
        qb::plist::Value(outcome(ok, error) + " " + std::to_string(profiles.size())),
        "OtherUserProfiles");

    // A payload without a Settings dictionary leaves the pointer null, and the null is passed on
    // to both writes.
    const Object* settings = payload->find("Settings");
    const ObjectDictionary* dictionary = settings != nullptr ? settings->asDictionary() : nullptr;
    error.reset();
    ok = hostWriteSecureSettings(dictionary, true, "com.example/secure", &error);
    profile->setUserData(qb::plist::Value(outcome(ok, error)), "DeviceSettings");
    error.reset();
    ok = hostWriteSecureSettings(dictionary, false, "com.example.secure", &error);
    profile->setUserData(qb::plist::Value(outcome(ok, error)), "UserSettings");

    const ObjectDictionary inner{{"Ask", "anything"}};
    std::optional<Object> response;
    error.reset();
    ok = hostPrivRequest(&inner, &response, &error);
    profile->setUserData(qb::plist::Value(outcome(ok, error)), "PrivRequest");
    // This read must follow the device write above and spell the domain the same way, slash
    // included, or there would be no Level to find.
    const ObjectDictionary read{
        {"Request", "ReadSecureSettings"}, {"Domain", "com.example/secure"}, {"ForDevice", true}};
    // Cleared so that an answer to the previous request cannot be taken for the settings.
    response.reset();
    error.reset();
    ok = hostPrivRequest(&read, &response, &error);
    const ObjectDictionary* got = response ? response->asDictionary() : nullptr;
    const Object* level = got != nullptr ? got->find("Level") : nullptr;
    // A missing Level or one that is not an integer counts as a mismatch, in which case the suffix
    // is left out and the host's comparison fails.
    const bool three =
        level != nullptr && level->asInteger() != nullptr && level->asInteger()->asSigned() == 3;
    profile->setUserData(qb::plist::Value(outcome(ok, error) + (three ? " Level=3" : "")),
                         "PrivRead");

    // Set only once the requests are done, so a crash or refusal returns no actions.
    actions = Object(ObjectDictionary{{"HostingAction", true}});
    return true;
  }

  // Succeeds unless the payload contains "RefuseRemoval"; a null payload or profile is no failure.
  // The mark left in the profile is how the host's tests know that a live plug-in handled the
  // removal.
  bool qbRemovePayload(const ObjectDictionary* payload, const std::shared_ptr<QBProfile>& profile,
                       std::optional<Object>&, std::optional<JXError>* error) override {
    if (payload != nullptr && payload->contains("RefuseRemoval")) {
      if (error != nullptr) *error = JXError("ConfigProfilePluginDomain", -320);
      return false;
    }
    if (profile) profile->setUserData(qb::plist::Value("removed"), "HostingRemoved");
    return true;
  }
};

}  // namespace

int main() {
  auto service = QBProfileDomainService::sharedInstance();
  // The handler class is set before listening starts, so the first connection already finds it.
  service->setConnectionHandlerClass(qb::plugins::RootClass::of<HostingHandler>("HostingHandler"));
  // Exits if the service cannot listen, so that no process stays behind that nothing can reach.
  if (!service->startListening()) return 1;
  qb::plugins::runEventLoop();
}
