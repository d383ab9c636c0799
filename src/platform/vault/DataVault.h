// Protected data vaults: a folder owned by the super-user, mode 0700, that carries a label in the
// trusted extended attribute "trusted.quorbis.datavault". Only privileged processes can set or
// even read a trusted attribute, so the label cannot be forged or copied by anyone else. Paths
// here are real paths, already resolved under the file-system root.
#pragma once

#include <string>
#include <string_view>

namespace qb::platform::vault {

inline constexpr const char* kVaultAttribute = "trusted.quorbis.datavault";

enum class VaultAnswer { Yes, No, Unknown };

/// Whether `path` is a vault with `label`: a real folder (not a link to one), owned by uid 0,
/// mode 0700, whose label attribute equals `label`. `Unknown` (with `*error` set to the errno)
/// when the question cannot be answered, e.g. the folder cannot be opened or the file system
/// keeps no such attributes.
VaultAnswer isDataVault(const std::string& path, std::string_view label, int* error);

/// Makes the existing folder `path` a vault with `label`: owner 0:0, mode 0700, the label set.
/// 0 on success, else the errno of the step that failed.
int convertToDataVault(const std::string& path, std::string_view label);

/// Creates `path` (not its parents) as a vault with `mode` and `label`. 0 on success, else the
/// errno; a folder made before a later step failed is left in place with `mode`.
int createDataVault(const std::string& path, unsigned mode, std::string_view label);

}  // namespace qb::platform::vault
