// Reading a program's input and writing its output: "-" is standard input or output, and a file
// is replaced atomically, so a failed or interrupted run leaves the old contents in place.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qb::cli {

using Bytes = std::vector<std::uint8_t>;

/// How a path is shown in messages ("<stdin>" for "-").
std::string displayName(std::string_view path);

/// The whole of `path` ("-" reads standard input). On failure returns null and sets `error` to
/// the reason ("No such file or directory").
std::shared_ptr<const Bytes> readInput(std::string_view path, std::string& error);

/// Writes `bytes` to standard output ("-") or replaces `path` atomically: a temporary file beside
/// it is written, flushed to disk and renamed over it, and the folder is flushed. An existing file
/// keeps its permission bits (and its owner, where the caller may set it); a symbolic link keeps
/// pointing where it did and its target gets the new contents. Returns false with `error` set
/// when anything fails; a failure before the rename leaves the old file untouched.
bool writeOutput(std::string_view path, std::span<const std::uint8_t> bytes, std::string& error);

}  // namespace qb::cli
