/*
 * Sets the library's file-system root from the command line and answers later questions from that
 * same setting, so applyRootOption has to run before the other two are asked.
 */
#include "RootOption.h"

#include <quorbis/foundation/FileSystemRoot.h>

#include <filesystem>
#include <system_error>

#include "Commands.h"

namespace qb::profiles {

std::optional<int> applyRootOption(std::string_view command, const ParsedOptions& options) {
  const std::string* root = options.value("--root");
  if (root == nullptr) {
    return std::nullopt;
  }
  std::error_code ec;
  if (root->empty() || !std::filesystem::is_directory(*root, ec)) {
    return usageError(command, "--root " + *root + ": not a folder");
  }
  const std::filesystem::path absolute = std::filesystem::weakly_canonical(*root, ec);
  const std::string chosen = ec ? *root : absolute.string();
  QBSetFileSystemRoot(chosen);
  return std::nullopt;
}

bool isSandboxRoot() { return QBCopyFileSystemRoot() != "/"; }

std::string pathUnderRoot(std::string_view absolute) {
  const std::string root = QBCopyFileSystemRoot();
  // Joined as strings, since path's "/" operator would drop the root before an absolute path:
  // "/tmp/r" and "/etc/quorbis" give "/tmp/r/etc/quorbis".
  return root == "/" ? std::string(absolute) : root + std::string(absolute);
}

}  // namespace qb::profiles
