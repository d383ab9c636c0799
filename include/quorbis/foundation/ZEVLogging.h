/// \file Control of the library's legacy debug log.
#pragma once

#include <quorbis/foundation/Export.h>

/// Silences the legacy debug log for the rest of the process, whatever the debug settings say;
/// the settings file is then never read. The system log is not affected. Safe from any thread.
QB_EXPORT void DisableZEVDebug();
