// Test-only control of the legacy log's process-wide state.
#pragma once

namespace qb::detail {

/// Puts every piece of legacy-log state back to how a new process starts: the switch on, the
/// settings unread, no collating or colour, an empty thread table, no warning given, and the log
/// stream closed (standard output is left open).
void resetZEVLoggingForTesting();

}  // namespace qb::detail
