// The public face of the file-system root, for programs that link the shared library.
#include <quorbis/foundation/FileSystemRoot.h>

#include "platform/base/FileSystemRoot.h"

std::string QBCopyFileSystemRoot() { return qb::platform::fileSystemRoot(); }

void QBSetFileSystemRoot(std::string_view root) { qb::platform::setFileSystemRoot(root); }
