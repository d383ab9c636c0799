// The public face of the file-system root, for programs that link the shared library.
#include <quorbis/foundation/FileSystemRoot.h>

#include <cstring>

#include "platform/base/FileSystemRoot.h"

std::string QBCopyFileSystemRoot() { return qb::platform::fileSystemRoot(); }

void QBSetFileSystemRoot(std::string_view root) { qb::platform::setFileSystemRoot(root); }

std::size_t QBGetFileSystemRoot(char* buffer, std::size_t size) {
  const std::string root = qb::platform::fileSystemRoot();
  if (buffer != nullptr && root.size() < size) {
    std::memcpy(buffer, root.c_str(), root.size() + 1);
  }
  return root.size();
}
