/// \file The identity of this machine ("hardware UUID"): what provisioning documents list their
/// devices by, and what device enrollment reports.
#pragma once

#include <quorbis/foundation/Export.h>

#include <optional>
#include <string>
#include <string_view>

/// The setting that names the machine, under the file-system root. It counts only when it is a
/// regular file owned by the super-user that its group and others may not write; it holds one
/// UUID (white space around it allowed). A sandbox root names its device this way.
inline constexpr std::string_view kQBHostUUIDSettingPath = "/etc/quorbis/host-uuid";
/// Where the firmware's product UUID and the system's machine identity are read, under the root.
inline constexpr std::string_view kQBHostDMIProductUUIDPath = "/sys/class/dmi/id/product_uuid";
inline constexpr std::string_view kQBHostMachineIDPath = "/etc/machine-id";

/// The machine's UUID in the canonical 36-character form with upper-case hexadecimal digits
/// ("8-4-4-4-12"): from the setting above when there is one; else the firmware's product UUID
/// (unless it is all zeros or all ones, the placeholders firmware uses for "not set"); else the
/// machine identity (32 hexadecimal digits) written as a UUID. Null when none of them gives one.
QB_EXPORT std::optional<std::string> QBCopyHardwareUUID();

/// `text` (a UUID with or without its dashes, digits of either case, white space around it) in
/// the canonical upper-case form; null when it is not one.
QB_EXPORT std::optional<std::string> QBCanonicalUUIDString(std::string_view text);
