/// \file Starting other programs: the one way the library, its services and its commands start a
/// process.
///
/// A program is run directly (no shell, no search along PATH) with exactly the environment it is
/// given; it inherits nothing of its caller's but descriptors 0 to 2 (the caller's choice, else
/// /dev/null) and the descriptors it is asked to keep, and it starts with every signal at its
/// default and none blocked.
#pragma once

#include <sys/types.h>

#include <quorbis/foundation/Expected.h>
#include <quorbis/foundation/Export.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qb::process {

struct QB_EXPORT SpawnOptions {
  /// The program, by absolute path.
  std::string program;
  /// The arguments after the program's own name (which is `program`).
  std::vector<std::string> arguments;
  /// The child's whole environment, as "NAME=value" entries.
  std::vector<std::string> environment;
  /// What the child gets as descriptors 0, 1 and 2; -1 is /dev/null.
  int standardInput = -1;
  int standardOutput = -1;
  int standardError = -1;
  /// When set, standard error is this file instead: appended to, made 0600 when missing, and
  /// refused when the name is a symbolic link.
  std::string standardErrorFile;
  /// Descriptors the child keeps under their own numbers; every other one from 3 up is closed.
  std::vector<int> keptDescriptors;
  /// A session of its own, without a controlling terminal.
  bool newSession = false;
  /// Not the caller's child: started through an intermediate process that ends at once, so that
  /// the program outlives the caller and nobody has to collect it.
  bool detached = false;
  /// The folder it starts in.
  std::string workingDirectory = "/";
};

/// Starts the program. Its process id (for a detached one, the program's own), or an errno: that
/// of running the program (ENOENT, EACCES, ENOEXEC...), of opening `standardErrorFile`, or of
/// making the process.
QB_EXPORT Expected<pid_t, int> spawnProgram(const SpawnOptions& options);

/// Waits for the child `pid` to end: its exit status, or -1 when a signal ended it; an errno when
/// it cannot be waited for.
QB_EXPORT Expected<int, int> waitForExit(pid_t pid);

struct QB_EXPORT CapturedRun {
  int exitStatus = -1;  ///< as `waitForExit` gives it
  std::string output;   ///< what it printed on standard output, up to the limit
};

/// Runs the program with its standard output captured (the `standardOutput` of `options` is not
/// used) and waits for it. Output beyond `maxOutput` bytes is read and dropped, so the program
/// never blocks on a full pipe.
QB_EXPORT Expected<CapturedRun, int> runCapturingOutput(SpawnOptions options,
                                                        std::size_t maxOutput);

/// "NAME=value" for each of `names` set in this process's environment, in that order: what a
/// caller chooses to pass on.
QB_EXPORT std::vector<std::string> environmentEntries(
    std::initializer_list<std::string_view> names);

}  // namespace qb::process
