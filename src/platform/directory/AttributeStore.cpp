/*
 * Keeps the extra attributes of users, groups and the computer as property-list files named by
 * numeric id. Reading opens the file, checks its type, owner and mode on the open descriptor, and
 * only then reads and decodes it. Writing replaces the whole set, so a caller that changes one
 * attribute has to read the others first and pass them back. An attribute with no values counts as
 * absent in both directions, which lets a missing file and an empty set mean the same.
 */
#include "platform/directory/AttributeStore.h"

#include "platform/base/FileSystemRoot.h"
#include "platform/prefs/PreferenceStore.h"

#include <quorbis/foundation/PlistCodec.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>

namespace qb::platform {

namespace {

// An account's attributes are a few short values; anything larger is not ours.
constexpr std::size_t kMaxFileSize = 1024 * 1024;

const char* kindFolder(AttributeOwner owner) {
  switch (owner) {
    case AttributeOwner::User:
      return "users";
    case AttributeOwner::Group:
      return "groups";
    case AttributeOwner::Computer:
      return "computers";
  }
  return "users";
}

std::string folderOf(AttributeOwner owner) {
  return attributeStoreFolder() + "/" + kindFolder(owner);
}

// User 1000 maps to "users/1000.plist" in the store's folder; storedIds parses the same form back
// into an id.
std::string fileOf(AttributeOwner owner, std::uint32_t id) {
  return folderOf(owner) + "/" + std::to_string(id) + ".plist";
}

// Reads errno, so it has to be called before anything else can overwrite the failed call's value.
std::error_code lastError() { return {errno, std::system_category()}; }

bool simple(const plist::Value& value) {
  return value.isString() || value.isData() || value.isNumber() || value.isBoolean() ||
         value.isDate();
}

}  // namespace

std::string attributeStoreFolder() { return underRoot("/var/lib/quorbis/directory"); }

// Decoding is all or nothing: one attribute that is not an array, or one nested value, rejects the
// whole file, so no caller sees part of a set.
std::optional<AttributeMap> decodeAttributes(std::span<const std::uint8_t> bytes) {
  auto value = plist::read(bytes);
  if (!value || !value->isDictionary()) return std::nullopt;
  AttributeMap attributes;
  for (const auto& entry : *value->asDictionary()) {
    const plist::Array* values = entry.value.asArray();
    if (values == nullptr) return std::nullopt;
    for (const plist::Value& v : *values) {
      if (!simple(v)) return std::nullopt;
    }
    // Leaves out attributes with an empty array, so a decoded map holds at least one value per
    // name.
    if (!values->empty()) attributes.emplace(entry.key, *values);
  }
  return attributes;
}

std::vector<std::uint8_t> encodeAttributes(const AttributeMap& attributes) {
  plist::Dictionary dictionary;
  for (const auto& [name, values] : attributes) {
    if (!values.empty()) dictionary.set(name, plist::Array(values));
  }
  auto bytes = plist::writeXml(plist::Value(std::move(dictionary)));
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>();
}

Expected<AttributeMap, std::error_code> readStoredAttributes(AttributeOwner owner,
                                                             std::uint32_t id) {
  const std::string path = fileOf(owner, id);
  // O_NOFOLLOW makes the open fail if the file itself is a symbolic link. O_NONBLOCK keeps a FIFO
  // of that name from blocking the open before the file type is checked below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return AttributeMap();
    return Unexpected(lastError());
  }
  // Closes the descriptor on each of the return paths below.
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  struct stat st {};
  // Checking the descriptor and not the path ensures that the file examined is the one read, even
  // if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return Unexpected(lastError());
  // Only the super-user's word (or, in a sandbox run by an ordinary user, that user's own) counts.
  const bool trustedOwner = st.st_uid == 0 || st.st_uid == ::geteuid();
  if (!S_ISREG(st.st_mode) || !trustedOwner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Unexpected(std::make_error_code(std::errc::operation_not_permitted));
  }
  // The limit is tested before the buffer is allocated, so the size of the file cannot force a
  // large allocation.
  if (static_cast<std::size_t>(st.st_size) > kMaxFileSize) {
    return Unexpected(std::make_error_code(std::errc::bad_message));
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    // A read interrupted by a signal is tried again. An early end means the file shrank after
    // fstat, and the buffer is then cut to what arrived.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(lastError());
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  auto attributes = decodeAttributes(bytes);
  if (!attributes) return Unexpected(std::make_error_code(std::errc::bad_message));
  return std::move(*attributes);
}

Expected<void, std::error_code> writeStoredAttributes(AttributeOwner owner, std::uint32_t id,
                                                      const AttributeMap& attributes) {
  const std::string path = fileOf(owner, id);
  bool empty = true;
  // Stays true for an empty map and for one whose lists are all empty, since neither has anything
  // to store.
  for (const auto& entry : attributes) empty = empty && entry.second.empty();
  if (empty) {
    // A file that is already gone counts as removed, so clearing an account twice succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Unexpected(lastError());
    return {};
  }
  auto made = createDirectory(folderOf(owner), 0755, ::geteuid(), ::getegid(), CreateParents::Yes);
  // A folder that exists already is the normal case after the first write.
  if (!made && made.error() != std::errc::file_exists) return Unexpected(made.error());
  auto written = writeFileContents(path, encodeAttributes(attributes), WriteMode::Atomic);
  if (!written) return Unexpected(written.error());
  // Readers refuse a file others could write, whatever the umask made of it.
  if (::chmod(path.c_str(), 0644) != 0) return Unexpected(lastError());
  return {};
}

Expected<std::vector<std::uint32_t>, std::error_code> storedIds(AttributeOwner owner) {
  std::vector<std::uint32_t> ids;
  DIR* dir = ::opendir(folderOf(owner).c_str());
  if (dir == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return ids;
    return Unexpected(lastError());
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    constexpr std::string_view kSuffix = ".plist";
    // Passes over ".", ".." and a bare ".plist", which has no digits before the suffix.
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) continue;
    const std::string_view digits = name.substr(0, name.size() - kSuffix.size());
    std::uint32_t id = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // Only the names we write: no sign, no leading zeros, nothing after the digits.
    if (ec == std::errc() && ptr == digits.data() + digits.size() && std::to_string(id) == digits) {
      ids.push_back(id);
    }
  }
  ::closedir(dir);
  return ids;
}

}  // namespace qb::platform
