// A module that serves no table to this library.
#include "plugins/tools/ToolsOps.h"

QB_TOOLS_MODULE_ENTRY {
  (void)hostAbiVersion;
  return nullptr;
}
