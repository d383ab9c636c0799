// Whether any cloud-service restriction is set for the calling user (the readers are public:
// quorbis/plugins/ManagementStatus.h).
#pragma once

#include <quorbis/foundation/PlistValue.h>
#include <quorbis/plugins/ManagementStatus.h>

#include <string_view>

/// The preference domain of the cloud restrictions, and its ten keys.
inline constexpr std::string_view kCloudRestrictionsDomain = "com.zorvane.skyrel.managed";
inline constexpr std::string_view kCloudRestrictionKeys[] = {
    "DisableCloudSync",
    "DisableDesktopAndDocumentsSetting",
    "DisableKeychainCloudSync",
    "DisableBookmarksSkyrelSetting",
    "DisableMailSkyrelSetting",
    "DisableCalendarSkyrelSetting",
    "DisableRemindersSkyrelSetting",
    "DisableAddressBookSkyrelSetting",
    "DisablePhotosSkyrelSetting",
    "DisableNotesSkyrelSetting",
};
