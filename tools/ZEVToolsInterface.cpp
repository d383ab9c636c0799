// The tools-interface module: the library loads it at run time and calls its operations. It is
// the host of the payload plug-ins: each payload goes to the plug-in service that owns its type
// (found through the plug-in descriptors), which is started when it is not running. Payloads no
// plug-in owns are left to the agent's recomposition of the managed preferences.
//
// The module carries its own copy of the library's internals, so that it reaches the agent and
// the platform layer the way the library does. Its file-system root follows the loading
// process's: the library's exported root when the process has one, else QUORBIS_ROOT.
#include <dlfcn.h>

#include <quorbis/profile/QBProfile.h>

#include <string>

#include "host/PayloadVariables.h"
#include "host/PluginDescriptors.h"
#include "host/ToolsOperations.h"
#include "platform/base/FileSystemRoot.h"
#include "plugins/tools/ToolsOps.h"

namespace {

using qb::tools::ErrorSlot;
using qb::tools::InfoSlot;
using qb::tools::ProfilePtr;

// The module keeps no state between calls: descriptors are read afresh for every operation, so a
// plug-in installed or removed meanwhile is seen at once.
struct Principal {};

// Takes the loading process's root when the library it runs with exports one (a process that
// links the library statically exports nothing, and the module keeps QUORBIS_ROOT's).
void followHostRoot() {
  using RootFunction = std::size_t (*)(char*, std::size_t);
  static const auto hostRoot =
      reinterpret_cast<RootFunction>(::dlsym(RTLD_DEFAULT, "QBGetFileSystemRoot"));
  if (hostRoot == nullptr) return;
  std::string root(hostRoot(nullptr, 0), '\0');
  // The root may change between the two calls; a second length that no longer fits is skipped.
  if (hostRoot(root.data(), root.size() + 1) != root.size()) return;
  if (root != qb::platform::fileSystemRoot()) qb::platform::setFileSystemRoot(root);
}

bool validate(void*, const ProfilePtr& profile, std::string_view userGUID,
              std::uint32_t* responseFlags, ErrorSlot error) {
  followHostRoot();
  return qb::tools::validateProfile(qb::tools::PluginCatalog::load(), profile, userGUID,
                                    responseFlags, error);
}

bool install(void*, ProfilePtr& profile, std::string_view userGUID, const ProfilePtr& existing,
             InfoSlot outInfo, ErrorSlot error) {
  followHostRoot();
  return qb::tools::installProfile(qb::tools::PluginCatalog::load(), profile, userGUID, existing,
                                   outInfo, error);
}

bool removePayloads(void*, const std::vector<std::string>& payloadUUIDs, ProfilePtr& profile,
                    std::string_view userGUID, InfoSlot outInfo, ErrorSlot error) {
  followHostRoot();
  return qb::tools::removePayloads(qb::tools::PluginCatalog::load(), payloadUUIDs, profile,
                                   userGUID, outInfo, error);
}

std::optional<std::string> expandVariables(void*, std::string_view text, ErrorSlot error) {
  followHostRoot();
  auto expanded = qb::tools::expandPayloadVariables(
      text, qb::tools::machineVariableValues(qb::tools::servingUserGUID()));
  if (!expanded) {
    qb::setError(error, expanded.error());
    return std::nullopt;
  }
  return std::move(*expanded);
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
  ops.expandPayloadVariablesError = expandVariables;
  return ops;
}();

}  // namespace

QB_TOOLS_MODULE_ENTRY { return hostAbiVersion == qb::tools::kToolsAbiVersion ? &kOps : nullptr; }
