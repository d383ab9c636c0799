// The tools-interface module: the library loads it at run time and calls its operations. It is
// the host of the payload plug-ins: each payload goes to the plug-in service that owns its type
// (found through the plug-in descriptors), which is started when it is not running. Payloads no
// plug-in owns are left to the agent's recomposition of the managed preferences.
//
// The module links the shared library and runs on the loading process's copy of it: the
// file-system root, the overrides and the log are the host's own, with nothing to hand over.
#include <quorbis/profile/QBProfile.h>

#include <string>

#include "host/ActivationInstall.h"
#include "host/ManagementOperations.h"
#include "host/MissingFields.h"
#include "host/PayloadVariables.h"
#include "host/PluginDescriptors.h"
#include "host/RecoveryKeyEscrow.h"
#include "host/ToolsOperations.h"
#include "plugins/tools/ToolsOps.h"

namespace {

using qb::tools::ErrorSlot;
using qb::tools::InfoSlot;
using qb::tools::ProfilePtr;

// The module keeps no state between calls: descriptors are read afresh for every operation, so a
// plug-in installed or removed meanwhile is seen at once.
struct Principal {};

bool validate(void*, const ProfilePtr& profile, std::string_view userGUID,
              std::uint32_t* responseFlags, ErrorSlot error) {
  return qb::tools::validateProfile(qb::tools::PluginCatalog::load(), profile, userGUID,
                                    responseFlags, error);
}

bool install(void*, ProfilePtr& profile, std::string_view userGUID, const ProfilePtr& existing,
             InfoSlot outInfo, ErrorSlot error) {
  return qb::tools::installProfile(qb::tools::PluginCatalog::load(), profile, userGUID, existing,
                                   outInfo, error);
}

bool removePayloads(void*, const std::vector<std::string>& payloadUUIDs, ProfilePtr& profile,
                    std::string_view userGUID, InfoSlot outInfo, ErrorSlot error) {
  return qb::tools::removePayloads(qb::tools::PluginCatalog::load(), payloadUUIDs, profile,
                                   userGUID, outInfo, error);
}

std::optional<std::string> expandVariables(void*, std::string_view text, ErrorSlot error) {
  auto expanded = qb::tools::expandPayloadVariables(
      text, qb::tools::machineVariableValues(qb::tools::servingUserGUID()));
  if (!expanded) {
    qb::setError(error, expanded.error());
    return std::nullopt;
  }
  return std::move(*expanded);
}

std::optional<std::string> expandVariablesQuietly(void* self, std::string_view text) {
  return expandVariables(self, text, nullptr);
}

std::optional<qb::plist::Dictionary> managementStatus(void*, const qb::plist::Dictionary* request) {
  return qb::tools::managementStatus(request);
}

bool systemPolicyRules(void*) { return qb::tools::systemPolicyRulePayloadsAreInstalled(); }

void setPrimaryAccount(void*, std::string_view guid) { qb::tools::setPrimaryAccountGUID(guid); }

std::optional<std::string> installActivation(void*, std::span<const std::uint8_t> data,
                                             const qb::plist::Dictionary& options,
                                             InfoSlot outSetupInfo, ErrorSlot error) {
  return qb::tools::installActivationProfile(data, options, outSetupInfo, error);
}

bool migrateSecureSettings(void*, std::uint32_t uid, ErrorSlot error) {
  return qb::tools::migrateSecureSettingsForUser(uid, error);
}

bool migrateBrindo(void*, ErrorSlot error) { return qb::tools::migrateBrindoPayloads(error); }

bool accountManaged(void*, std::string_view account, std::string_view link) {
  return qb::tools::isAccountManagedByLink(account, link);
}

bool removeSystemProfiles(void*, const qb::plist::Dictionary& request, ErrorSlot error) {
  return qb::tools::removeSystemProfiles(request, error);
}

void preLoginCheckIn(void*) { qb::tools::preLoginCheckIn(); }

const qb::tools::MissingFieldHelperClass* missingFieldHelper(void*) {
  return qb::tools::missingFieldRecorderClass();
}

std::optional<qb::plist::Array> presentation(void*, const ProfilePtr& profile,
                                             std::string_view userGUID, ErrorSlot error) {
  return qb::tools::copyPresentation(qb::tools::PluginCatalog::load(), profile, userGUID, error);
}

void fdeRedirection(void*, std::int64_t* mode, std::optional<qb::plist::Value>* location,
                    ErrorSlot error) {
  qb::tools::fdeGetPRKRedirectionInfoMode(mode, location, error);
}

bool fdeSave(void*, const qb::plist::Value& value, ErrorSlot error) {
  return qb::tools::fdeSavePRKForEscrow(value, error);
}

Principal gPrincipal;

const qb::tools::ToolsOps kOps = [] {
  qb::tools::ToolsOps ops;
  ops.principal = &gPrincipal;
  ops.callPlugInsToValidateProfile = validate;
  ops.callPlugInsToInstallProfile = install;
  ops.callPlugInsToRemovePayloadsWithUUIDs = removePayloads;
  ops.getManagementStatus = managementStatus;
  ops.systemPolicyRulePayloadsAreInstalled = systemPolicyRules;
  ops.setPrimaryAccountGUID = setPrimaryAccount;
  ops.installActivationProfile = installActivation;
  ops.expandPayloadVariablesError = expandVariables;
  ops.expandPayloadVariables = expandVariablesQuietly;
  ops.migrateSecureSettingsForUser = migrateSecureSettings;
  ops.migrateBrindoPayloadsReturningError = migrateBrindo;
  ops.isAccount = accountManaged;
  ops.removeSystemProfiles = removeSystemProfiles;
  ops.preLoginCheckIn = preLoginCheckIn;
  ops.missingFieldHelperClass = missingFieldHelper;
  ops.copyPresentationOfProfile = presentation;
  ops.fdeGetPRKRedirectionInfoMode = fdeRedirection;
  ops.fdeSavePRKForEscrow = fdeSave;
  return ops;
}();

}  // namespace

QB_TOOLS_MODULE_ENTRY { return hostAbiVersion == qb::tools::kToolsAbiVersion ? &kOps : nullptr; }
