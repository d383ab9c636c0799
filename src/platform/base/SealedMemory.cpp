/*
 * Turns a byte span into a memfd that can no longer change, and verifies such a file before a
 * receiver maps or copies it. makeSealedMemory sizes, fills and then seals the file.
 * mapSealedMemory and readSealedMemory run checkSealedMemory first, so the length they go on to
 * use is the file's own, frozen by the seals. A mapping belongs to a shared Mapping, which unmaps
 * it when the last owner goes.
 */
#include "platform/base/SealedMemory.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qb::platform {
namespace {

class Mapping {
 public:
  // The address and length must be those of one successful mmap, since the destructor unmaps
  // exactly that range.
  Mapping(void* address, std::size_t length) : address_(address), length_(length) {}
  ~Mapping() { ::munmap(address_, length_); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

 private:
  void* address_;
  std::size_t length_;
};

}  // namespace

UniqueFd makeSealedMemory(std::span<const std::uint8_t> bytes, const char* name) {
  UniqueFd file(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!file) {
    return {};
  }
  if (::ftruncate(file.get(), static_cast<off_t>(bytes.size())) != 0) {
    return {};
  }
  std::size_t done = 0;
  // pwrite may take fewer bytes than asked, so each round resumes at done; EINTR repeats the same
  // offset.
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(file.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {};
    }
    done += static_cast<std::size_t>(n);
  }
  // Sealing has to come last: F_SEAL_WRITE would make the pwrite calls above fail.
  if (::fcntl(file.get(), F_ADD_SEALS, kRequiredSeals) != 0) {
    return {};
  }
  return file;
}

Expected<void, SealedMemoryError> checkSealedMemory(int file, std::uint64_t claimed) {
  // The seals are checked before the size, because a file that may still shrink or grow could
  // change right after fstat.
  const int seals = ::fcntl(file, F_GET_SEALS);
  if (seals < 0 || (static_cast<unsigned>(seals) & kRequiredSeals) != kRequiredSeals) {
    return Unexpected(SealedMemoryError::NotSealed);
  }
  struct stat st {};
  if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
    return Unexpected(SealedMemoryError::NotSealed);
  }
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) != claimed) {
    return Unexpected(SealedMemoryError::WrongSize);
  }
  return {};
}

Expected<SealedMapping, SealedMemoryError> mapSealedMemory(UniqueFd file, std::uint64_t claimed) {
  if (auto checked = checkSealedMemory(file.get(), claimed); !checked) {
    return Unexpected(checked.error());
  }
  // mmap refuses a length of 0, so an empty file gives an empty span and a null owner.
  if (claimed == 0) {
    return SealedMapping{};
  }
  if (claimed > SIZE_MAX) {
    return Unexpected(SealedMemoryError::ReadFailed);
  }
  const auto length = static_cast<std::size_t>(claimed);
  void* address = ::mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, file.get(), 0);
  if (address == MAP_FAILED) {
    return Unexpected(SealedMemoryError::ReadFailed);
  }
  SealedMapping mapping;
  mapping.bytes = std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(address), length);
  mapping.owner = std::make_shared<Mapping>(address, length);
  return mapping;
}

Expected<std::vector<std::uint8_t>, SealedMemoryError> readSealedMemory(UniqueFd file,
                                                                        std::uint64_t claimed) {
  if (auto checked = checkSealedMemory(file.get(), claimed); !checked) {
    return Unexpected(checked.error());
  }
  // The size was checked against the file itself, so this allocates no more than exists.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(claimed));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pread(file.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A result of 0 means the file ended before the claimed size; retrying would never finish.
    if (n <= 0) {
      return Unexpected(SealedMemoryError::ReadFailed);
    }
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace qb::platform
