// "--root DIR": the file-system root every subcommand works under.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "CommandLine.h"

namespace qb::profiles {

/// Makes the folder given with "--root" the library's file-system root (made absolute, so paths
/// under it do not depend on the working folder). Without the option the environment's
/// QUORBIS_ROOT, else "/", stays in force. Returns the usage exit status, after reporting, when
/// the option names no folder.
std::optional<int> applyRootOption(std::string_view command, const ParsedOptions& options);

/// True when the root in use is not the machine's own "/".
bool isSandboxRoot();

/// `absolute` (a path the system names, such as "/etc/quorbis") under the root in use.
std::string pathUnderRoot(std::string_view absolute);

}  // namespace qb::profiles
