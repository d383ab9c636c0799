/*
 * Checks, converts and creates labelled vault folders. Once a folder is open, its checks and
 * changes go through that one descriptor, so they all concern the same folder even if the path is
 * renamed meanwhile.
 */
#include "platform/vault/DataVault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/UniqueFd.h"

namespace qb::platform::vault {
namespace {

UniqueFd openFolder(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Owner, mode and label, on the folder's descriptor so that nothing can swap it in between.
int seal(int folder, unsigned mode, std::string_view label) {
  // The chain stops at the first failure, so errno belongs to that step; changes made before it
  // stay in place.
  if (::fchown(folder, 0, 0) != 0 || ::fchmod(folder, mode) != 0 ||
      ::fsetxattr(folder, kVaultAttribute, label.data(), label.size(), 0) != 0) {
    return errno;
  }
  return 0;
}

}  // namespace

VaultAnswer isDataVault(const std::string& path, std::string_view label, int* error) {
  UniqueFd folder = openFolder(path);
  if (!folder) {
    *error = errno;
    return VaultAnswer::Unknown;
  }
  struct stat st;
  if (::fstat(folder.get(), &st) != 0) {
    *error = errno;
    return VaultAnswer::Unknown;
  }
  // The mask 07777 takes in the setuid, setgid and sticky bits, so a folder of mode 01700 is a No
  // as well.
  if (st.st_uid != 0 || (st.st_mode & 07777) != 0700) {
    return VaultAnswer::No;
  }
  char value[256];
  const ssize_t n = ::fgetxattr(folder.get(), kVaultAttribute, value, sizeof(value));
  if (n < 0) {
    // ENODATA means no label is set, ERANGE that the stored one is longer than the buffer.
    if (errno == ENODATA || errno == ERANGE) {
      return VaultAnswer::No;
    }
    *error = errno;
    return VaultAnswer::Unknown;
  }
  return std::string_view(value, static_cast<std::size_t>(n)) == label ? VaultAnswer::Yes
                                                                       : VaultAnswer::No;
}

int convertToDataVault(const std::string& path, std::string_view label) {
  UniqueFd folder = openFolder(path);
  if (!folder) {
    return errno;
  }
  return seal(folder.get(), 0700, label);
}

// mkdir applies the umask, so seal sets the mode again: 0770 under umask 022 starts out as 0750.
int createDataVault(const std::string& path, unsigned mode, std::string_view label) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return errno;
  }
  UniqueFd folder = openFolder(path);
  if (!folder) {
    return errno;
  }
  return seal(folder.get(), mode, label);
}

}  // namespace qb::platform::vault
