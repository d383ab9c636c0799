// The passcode plug-in ("com.zorvane.mobiledevice.passwordpolicy"). Validation checks the kind
// and range of each policy key the payload gives, naming the key it refuses. Installing or
// removing a payload merges every installed passcode payload again and has the agent set the
// result, so the machine's password policy follows the installed profiles.
#include <quorbis/accounts/PasscodePolicy.h>
#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/JXErrorCodes.h>
#include <quorbis/plugins/QBProfileDomainService.h>
#include <quorbis/profile/QBProfile.h>

#include <cmath>
#include <string>

#include "PluginMain.h"

namespace {

using qb::archive::Object;
using qb::archive::ObjectArray;
using qb::archive::ObjectDictionary;

JXError payloadError(std::int32_t code, const std::string& description) {
  return JXError::JXErrorWithDomain(qb::kConfigProfilePluginDomain, code, description,
                                    std::nullopt);
}

// The value as a whole number, when it is one: an integer, a real without a fraction, or (for
// the boolean keys) a boolean.
std::optional<long long> wholeNumber(const Object& value, QBPasscodePolicyKind kind) {
  if (const auto* integer = value.asInteger()) {
    if (integer->isUnsigned() && integer->asUnsigned() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    return integer->asSigned();
  }
  if (const double* real = value.asReal()) {
    if (!std::isfinite(*real) || std::trunc(*real) != *real || std::fabs(*real) > 1e15)
      return std::nullopt;
    return static_cast<long long>(*real);
  }
  if (const bool* flag = value.asBoolean()) {
    if (kind == QBPasscodePolicyKind::Boolean) return *flag ? 1 : 0;
  }
  return std::nullopt;
}

// Why the payload cannot be installed, or nothing.
std::optional<std::string> problemOf(const ObjectDictionary& payload) {
  for (const auto& entry : payload) {
    const QBPasscodePolicyKey* key = QBPasscodePolicyKeyNamed(entry.key);
    if (key == nullptr) continue;  // merged, never set
    const std::string name(key->key);
    const auto number = wholeNumber(entry.value, key->kind);
    if (!number) {
      return "The passcode setting \"" + name + "\" must be " +
             (key->kind == QBPasscodePolicyKind::Boolean ? "a boolean." : "a whole number.");
    }
    if (*number < key->minimum || *number > key->maximum) {
      return "The passcode setting \"" + name + "\" must be from " + std::to_string(key->minimum) +
             " to " + std::to_string(key->maximum) + ".";
    }
  }
  return std::nullopt;
}

std::optional<qb::plist::Dictionary> plistOf(const ObjectDictionary* payload) {
  if (payload == nullptr) return std::nullopt;
  std::optional<qb::plist::Value> value = Object(*payload).toPlist();
  if (!value || !value->isDictionary()) return std::nullopt;
  return *value->asDictionary();
}

// The scope the profile was installed for: its user's GUID, or none for the device.
std::optional<std::string> scopeOf(const std::shared_ptr<QBProfile>& profile) {
  if (profile == nullptr || !profile->assignedUserGUID() ||
      *profile->assignedUserGUID() == kQBComputerLevel) {
    return std::nullopt;
  }
  return profile->assignedUserGUID();
}

bool reportStatus(std::int32_t status, std::string_view what, std::optional<JXError>* error) {
  if (status == 0) return true;
  qb::setError(error, payloadError(qb::kProfilePluginErrorDomain_PluginPayloadNotValidError,
                                   "The passcode policy could not be " + std::string(what) +
                                       " (status " + std::to_string(status) + ")."));
  return false;
}

class PasscodeHandler : public QBProfileDomainServiceConnectionHandler {
 public:
  bool qbValidatePayload(const ObjectDictionary* payload, const std::shared_ptr<QBProfile>&,
                         std::uint32_t&, std::optional<JXError>* error) override {
    qb::reference::noteActivity();
    if (payload == nullptr) {
      qb::setError(error, payloadError(qb::kProfilePluginErrorDomain_PluginPayloadNotValidError,
                                       "The passcode payload is missing."));
      return false;
    }
    if (auto problem = problemOf(*payload)) {
      qb::setError(
          error, payloadError(qb::kProfilePluginErrorDomain_PluginPayloadNotValidError, *problem));
      return false;
    }
    return true;
  }

  bool qbInstallPayload(const ObjectDictionary* payload, const std::shared_ptr<QBProfile>& profile,
                        const std::shared_ptr<QBProfile>&, std::optional<Object>&,
                        std::optional<JXError>* error) override {
    qb::reference::noteActivity();
    const auto dictionary = plistOf(payload);
    if (!dictionary || problemOf(*payload)) {
      return qbValidatePayload(payload, profile, unusedFlags_, error);
    }
    const std::optional<std::string> scope = scopeOf(profile);
    // The payload is merged as well, in case the listing does not show its profile yet; merged
    // twice it changes nothing.
    return reportStatus(MergeAllPasscodePolicies(scope, *dictionary, true), "set", error);
  }

  bool qbRemovePayload(const ObjectDictionary* payload, const std::shared_ptr<QBProfile>& profile,
                       std::optional<Object>&, std::optional<JXError>* error) override {
    qb::reference::noteActivity();
    const auto dictionary = plistOf(payload);
    if (!dictionary) return true;  // nothing of it can be in the policy
    return reportStatus(MergeAllPasscodePoliciesWithout(scopeOf(profile), *dictionary), "reset",
                        error);
  }

  bool qbBuildDisplayDetails(std::optional<Object>& details, const ObjectDictionary* payload,
                             const std::shared_ptr<QBProfile>&, std::optional<JXError>*) override {
    qb::reference::noteActivity();
    ObjectArray settings;
    if (payload != nullptr) {
      for (const QBPasscodePolicyKey& key : kQBPasscodePolicyKeys) {
        if (const Object* value = payload->find(key.key)) {
          settings.emplace_back(ObjectDictionary{{"Key", std::string(key.key)}, {"Value", *value}});
        }
      }
    }
    details = Object(ObjectDictionary{{"Title", "Passcode"}, {"Settings", Object(settings)}});
    return true;
  }

 private:
  std::uint32_t unusedFlags_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  return qb::reference::runPlugin(argc, argv,
                                  qb::plugins::RootClass::of<PasscodeHandler>("PasscodeHandler"));
}
