// A module that implements one operation: validation, which refuses with an error and asks for
// administrator rights for both installing and removing.
#include "plugins/tools/ToolsOps.h"

namespace {

bool validate(void*, const qb::tools::ProfilePtr&, std::string_view userGUID,
              std::uint32_t* responseFlags, qb::tools::ErrorSlot error) {
  if (responseFlags != nullptr) *responseFlags = 3;
  if (error != nullptr) *error = JXError("TestModule", 7, {{"guid", std::string(userGUID)}});
  return false;
}

const qb::tools::ToolsOps kOps = [] {
  qb::tools::ToolsOps ops;
  ops.callPlugInsToValidateProfile = validate;
  return ops;
}();

}  // namespace

QB_TOOLS_MODULE_ENTRY { return hostAbiVersion == qb::tools::kToolsAbiVersion ? &kOps : nullptr; }
