// Reads a settings file (a property list in any form) from disk.
//
// Its messages go straight to the system log rather than through the log call, because the legacy
// log loads its own settings with this function.
#pragma once

#include <quorbis/foundation/PlistValue.h>

#include <optional>

/// The property list stored in the file at `path`, or nothing when the file is missing, cannot be
/// read, is unreasonably large, or does not hold a property list. A missing file is not logged;
/// every other failure is, at error priority.
std::optional<qb::plist::Value> CreatePListFromXMLFile(const char* path);
