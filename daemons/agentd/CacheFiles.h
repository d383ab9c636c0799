// The cached dictionaries of the settings folder: the activation record, the setup user and the
// installed enrollment profile's information. The agent writes them for its callers, atomically,
// as XML property lists readable by everyone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qb::agentd {

/// The accepted file name for `requested`: one of ".cloudConfigRecordFound", ".setupUser" and
/// ".cloudConfigProfileInstalled", given as the bare name or as its full settings-folder path.
std::optional<std::string_view> cacheFileName(std::string_view requested);

/// Writes the dictionary in `dictionaryBytes` (any property-list form; it must be a dictionary) to
/// the cache file `fileName` (routine 18045). 0, or a non-zero status (logged).
std::int32_t writeCacheFile(std::string_view fileName,
                            std::span<const std::uint8_t> dictionaryBytes);

}  // namespace qb::agentd
