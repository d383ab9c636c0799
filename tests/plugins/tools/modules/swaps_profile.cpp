// A module whose installation hands back another profile object, and whose payload removal hands
// back none at all.
#include "plugins/tools/ToolsOps.h"

#include <quorbis/profile/QBProfile.h>

namespace {

bool install(void*, qb::tools::ProfilePtr& profile, std::string_view, const qb::tools::ProfilePtr&,
             qb::tools::InfoSlot, qb::tools::ErrorSlot) {
  // Assigning through the reference replaces the caller's pointer, not the contents of the profile
  // it pointed to.
  profile = QBProfile::makeEmpty();
  return true;
}

bool removePayloads(void*, const std::vector<std::string>&, qb::tools::ProfilePtr& profile,
                    std::string_view, qb::tools::InfoSlot, qb::tools::ErrorSlot) {
  // Reports success together with a null profile, the combination in which the interface must keep
  // the earlier object.
  profile = nullptr;
  return true;
}

std::optional<std::string> expand(void*, std::string_view text) {
  return "<" + std::string(text) + ">";
}

// Operations not assigned here stay unset and count as absent.
const qb::tools::ToolsOps kOps = [] {
  qb::tools::ToolsOps ops;
  ops.callPlugInsToInstallProfile = install;
  ops.callPlugInsToRemovePayloadsWithUUIDs = removePayloads;
  ops.expandPayloadVariables = expand;
  return ops;
}();

}  // namespace

// The table has static storage, so the returned pointer outlives the call.
QB_TOOLS_MODULE_ENTRY { return hostAbiVersion == qb::tools::kToolsAbiVersion ? &kOps : nullptr; }
