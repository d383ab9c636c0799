// The removal-password plug-in ("com.zorvane.profileRemovalPassword"). The payload's
// "RemovalPassword" guards the profile's removal; the library (or, for a caller that may not read
// it, the agent) compares it when a removal is asked for, so there is nothing to apply: the plug-in checks the payload and reports it handled.
// The password never appears in anything it logs or answers.
#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/JXErrorCodes.h>
#include <quorbis/plugins/QBProfileDomainService.h>

#include "PluginMain.h"

namespace {

using qb::archive::Object;
using qb::archive::ObjectDictionary;

class RemovalPasswordHandler : public QBProfileDomainServiceConnectionHandler {
 public:
  bool qbValidatePayload(const ObjectDictionary* payload, const std::shared_ptr<QBProfile>&,
                         std::uint32_t&, std::optional<JXError>* error) override {
    qb::reference::noteActivity();
    const Object* password = payload != nullptr ? payload->find("RemovalPassword") : nullptr;
    const std::string* text = password != nullptr ? password->asString() : nullptr;
    // A caller that is not the super-user gets its stored profiles from the agent without the
    // password (an empty data value in its place): the password is there, in the agent's keeping.
    const qb::plist::Data* withheld = password != nullptr ? password->asData() : nullptr;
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

  bool qbInstallPayload(const ObjectDictionary*, const std::shared_ptr<QBProfile>&,
                        const std::shared_ptr<QBProfile>&, std::optional<Object>&,
                        std::optional<JXError>*) override {
    qb::reference::noteActivity();
    return true;
  }

  bool qbRemovePayload(const ObjectDictionary*, const std::shared_ptr<QBProfile>&,
                       std::optional<Object>&, std::optional<JXError>*) override {
    qb::reference::noteActivity();
    return true;
  }

  bool qbBuildDisplayDetails(std::optional<Object>& details, const ObjectDictionary*,
                             const std::shared_ptr<QBProfile>&, std::optional<JXError>*) override {
    qb::reference::noteActivity();
    details = Object(ObjectDictionary{{"Title", "Removal Password"}, {"PasswordSet", true}});
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  return qb::reference::runPlugin(
      argc, argv, qb::plugins::RootClass::of<RemovalPasswordHandler>("RemovalPasswordHandler"));
}
