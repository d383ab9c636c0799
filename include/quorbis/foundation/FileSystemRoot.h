/// \file The file-system root: every absolute path the library names (stores, settings, trust
/// anchors, recipient identities, message bundles) is resolved under it, so that a sandbox never
/// touches the machine's own files.
#pragma once

#include <quorbis/foundation/Export.h>

#include <cstddef>
#include <string>
#include <string_view>

/// The root in use: the last `QBSetFileSystemRoot`, else the environment's QUORBIS_ROOT, else
/// "/". Never ends with a slash unless it is "/".
QB_EXPORT std::string QBCopyFileSystemRoot();

/// Replaces the root for the rest of the process; an empty text means "/". Objects built from
/// files under the old root (trust anchors, message tables) are read again under the new one.
QB_EXPORT void QBSetFileSystemRoot(std::string_view root);

/// The root in use, for C callers and code that finds the library at run time by symbol name:
/// copies the root and a terminating NUL into `buffer` when
/// it fits in `size` bytes, and returns the root's length in bytes either way.
extern "C" QB_EXPORT std::size_t QBGetFileSystemRoot(char* QB_NULLABLE buffer, std::size_t size);
