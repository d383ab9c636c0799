#include "foundation/settingsfile/CreatePListFromXMLFile.h"

std::optional<qb::plist::Value> CreatePListFromXMLFile(const char* /*path*/) {
  return std::nullopt;
}
