/// \file The program behind a process id.
#pragma once

#include <quorbis/foundation/Export.h>

#include <cstdint>
#include <optional>
#include <string>

/// The file-system path of the program that process `pid` runs, or none (logged at error level,
/// once) when there is no such process or its program cannot be looked at. Reentrant.
QB_EXPORT std::optional<std::string> QB_GetPathForPID(std::uint32_t pid);
