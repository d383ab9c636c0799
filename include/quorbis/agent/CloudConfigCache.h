/// \file The cached enrollment dictionaries of the settings folder, written by the management
/// agent on the library's behalf.
#pragma once

#include <quorbis/foundation/Export.h>
#include <quorbis/foundation/PlistValue.h>

/// Ask the agent to write `dictionary` to ".cloudConfigRecordFound", ".setupUser" and
/// ".cloudConfigProfileInstalled" of the settings folder. True when the agent wrote it; false
/// (logged as "MIG_CacheCloudRecordInfo write failed") when it could not be reached or refused.
QB_EXPORT bool QB_CacheCloudConfigRecord(const qb::plist::Dictionary* QB_NULLABLE dictionary);
QB_EXPORT bool QB_SetCloudConfigSetupUserInfo(const qb::plist::Dictionary* QB_NULLABLE dictionary);
QB_EXPORT bool QB_SetCloudConfigInstalledHintInfo(
    const qb::plist::Dictionary* QB_NULLABLE dictionary);
