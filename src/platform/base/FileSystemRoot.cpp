/*
 * Passes reads and changes of the root on to the process context and puts the root in front of
 * absolute paths.
 */
#include "platform/base/FileSystemRoot.h"

#include "platform/base/ProcessContext.h"

namespace qb::platform {

std::string fileSystemRoot() { return ProcessContext::process().root(); }

void setFileSystemRoot(std::string_view root) { ProcessContext::process().setRoot(root); }

std::string underRoot(std::string_view absolutePath) {
  if (absolutePath.empty() || absolutePath.front() != '/') return std::string(absolutePath);
  const std::shared_ptr<const std::string> root = ProcessContext::process().rootSnapshot();
  // Prefixing "/" would turn "/etc/x" into "//etc/x", so the path goes back as it is.
  if (*root == "/") return std::string(absolutePath);
  std::string out;
  out.reserve(root->size() + absolutePath.size());
  out.append(*root).append(absolutePath);
  return out;
}

}  // namespace qb::platform
