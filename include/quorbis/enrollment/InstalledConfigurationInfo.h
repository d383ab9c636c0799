/// \file The device-enrollment record as installed: the record cache file of the settings folder,
/// {"CloudConfigProfile": record}, read without asking the agent.
#pragma once

#include <quorbis/foundation/Export.h>
#include <quorbis/foundation/PlistValue.h>

#include <optional>

/// Reads the record cache file (".cloudConfigRecordFound" in the settings folder, under the
/// file-system root) as a dictionary in any property-list form. `outInfo`, when given, receives
/// it, or null when the file is missing, unreadable or not a dictionary. True when the dictionary
/// has entries. Never logs.
QB_EXPORT bool QBGetInstalledConfigurationInfo(
    std::optional<qb::plist::Dictionary>* QB_NULLABLE outInfo = nullptr);
