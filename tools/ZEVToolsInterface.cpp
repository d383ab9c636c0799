// The tools-interface module in its first form: it accepts every profile and hands no payload to
// any plug-in, so every payload is left to the managed-preference recomposition. The payload
// plug-ins come in behind these same operations.
#include "plugins/tools/ToolsOps.h"

#include <quorbis/profile/QBProfile.h>

namespace {

using qb::tools::ErrorSlot;
using qb::tools::InfoSlot;
using qb::tools::ProfilePtr;

// The module keeps no state yet; the principal object is there for the operations to come.
struct Principal {};

bool validate(void*, const ProfilePtr& profile, std::string_view, std::uint32_t* responseFlags,
              ErrorSlot) {
  if (responseFlags != nullptr) *responseFlags = 0;
  return profile != nullptr;
}

// No payload was handled by a plug-in and no action follows.
void noPluginWork(InfoSlot outInfo) {
  if (outInfo == nullptr) return;
  qb::plist::Dictionary info;
  info.set("QBPluginsInfo_DomainsHandledByPlugin", qb::plist::Array());
  info.set("QBPlugInsInfo_Actions", qb::plist::Dictionary());
  *outInfo = std::move(info);
}

bool install(void*, ProfilePtr& profile, std::string_view, const ProfilePtr&, InfoSlot outInfo,
             ErrorSlot) {
  noPluginWork(outInfo);
  return profile != nullptr;
}

bool removePayloads(void*, const std::vector<std::string>&, ProfilePtr& profile, std::string_view,
                    InfoSlot outInfo, ErrorSlot) {
  noPluginWork(outInfo);
  return profile != nullptr;
}

std::optional<qb::plist::Dictionary> managementStatus(void*, const qb::plist::Dictionary*) {
  return qb::plist::Dictionary();
}

bool noSystemPolicyRules(void*) { return false; }

Principal gPrincipal;

const qb::tools::ToolsOps kOps = [] {
  qb::tools::ToolsOps ops;
  ops.principal = &gPrincipal;
  ops.callPlugInsToValidateProfile = validate;
  ops.callPlugInsToInstallProfile = install;
  ops.callPlugInsToRemovePayloadsWithUUIDs = removePayloads;
  ops.getManagementStatus = managementStatus;
  ops.systemPolicyRulePayloadsAreInstalled = noSystemPolicyRules;
  return ops;
}();

}  // namespace

QB_TOOLS_MODULE_ENTRY { return hostAbiVersion == qb::tools::kToolsAbiVersion ? &kOps : nullptr; }
