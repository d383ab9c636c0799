// A module built for another version of the library's interface.
#include "plugins/tools/ToolsOps.h"

namespace {

const qb::tools::ToolsOps kOps = [] {
  qb::tools::ToolsOps ops;
  ops.abiVersion = qb::tools::kToolsAbiVersion + 1;
  return ops;
}();

}  // namespace

QB_TOOLS_MODULE_ENTRY {
  (void)hostAbiVersion;
  return &kOps;
}
