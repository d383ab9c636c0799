/*
 * Opens the file-system root first and then the requested folder relative to it.
 */
#include "AgentFolders.h"

#include <string>

#include "platform/base/FileSystemRoot.h"

namespace qb::agentd {

Expected<platform::fs::SafeFolder, std::error_code> openAgentFolder(std::string_view systemPath) {
  auto root = platform::fs::SafeFolder::openTrusted(platform::fileSystemRoot());
  if (!root) return Unexpected(root.error());
  // Leading slashes go, so "/Library/Managed Preferences" is opened as "Library/Managed
  // Preferences" below the root.
  std::string_view relative = systemPath;
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  return root->openFolder(relative, platform::fs::Missing::Create, 0755);
}

}  // namespace qb::agentd
