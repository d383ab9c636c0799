/*
 * Creates a fresh folder, makes it the process's file-system root, and undoes both on destruction.
 */
#include "support/TempRoot.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/base/FileSystemRoot.h"

namespace qb::testing {

TempRoot::TempRoot(std::string_view prefix) : previous_(platform::fileSystemRoot()) {
  // mkdtemp replaces the X characters in place, so this string afterwards holds the real path.
  std::string pattern = "/tmp/" + std::string(prefix) + ".XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    // Going on would run the test against the machine's own files.
    std::perror("mkdtemp");
    std::abort();
  }
  ::chmod(pattern.c_str(), 0755);
  path_ = pattern;
  platform::setFileSystemRoot(path_.string());
}

TempRoot::~TempRoot() {
  platform::setFileSystemRoot(previous_);
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

void TempRoot::use() const { platform::setFileSystemRoot(path_.string()); }

}  // namespace qb::testing
