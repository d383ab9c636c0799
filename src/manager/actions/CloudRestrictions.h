// Whether any cloud-service restriction is set for the calling user.
#pragma once

#include <quorbis/foundation/PlistValue.h>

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

/// A boolean gives its value, a number whether it is not zero; anything else, or null, is false.
bool BoolObjIsTrue(const qb::plist::Value* value);

/// The effective user's value of `key` in the cloud-restrictions domain, managed values first
/// (the user's, then the device's), then the user's own and the machine's preferences, judged by
/// `BoolObjIsTrue`.
bool CloudSettingIsTrue(std::string_view key);

/// True when `CloudSettingIsTrue` holds for at least one of the ten keys.
bool HasCloudRestrictionSettings();
