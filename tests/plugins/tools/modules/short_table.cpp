// A module built against an older, shorter table: it declares a size that ends after the
// validation operation, so whatever follows in memory is not its table and must not be used.
#include "plugins/tools/ToolsOps.h"

namespace {

bool validate(void*, const qb::tools::ProfilePtr&, std::string_view, std::uint32_t*,
              qb::tools::ErrorSlot) {
  return true;
}

[[noreturn]] bool neverCalled(void*) { __builtin_trap(); }

const qb::tools::ToolsOps kOps = [] {
  qb::tools::ToolsOps ops;
  ops.size = offsetof(qb::tools::ToolsOps, callPlugInsToValidateProfile) + sizeof(void*);
  ops.callPlugInsToValidateProfile = validate;
  ops.systemPolicyRulePayloadsAreInstalled = neverCalled;  // past the declared end
  return ops;
}();

}  // namespace

QB_TOOLS_MODULE_ENTRY { return hostAbiVersion == qb::tools::kToolsAbiVersion ? &kOps : nullptr; }
