/*
 * Gives access to folders below the configured file-system root, as a thin layer over the
 * platform's folder class. `open` starts at the root and goes to a relative folder, `openFolder`
 * does the same from a folder already held, and the file methods act on names inside the held
 * folder. Each object owns its folder through `held_` and keeps beside it the path as seen from
 * the root. A moved-from object holds no folder, so it may only be assigned to or destroyed.
 */
#include <quorbis/foundation/RootFolder.h>

#include "platform/base/FileSystemRoot.h"
#include "platform/fs/SafeFolder.h"

namespace qb::files {

using platform::fs::Missing;
using platform::fs::SafeFolder;

struct RootFolder::Held {
  SafeFolder folder;
};

RootFolder::RootFolder(std::unique_ptr<Held> held, std::string path)
    : held_(std::move(held)), path_(std::move(path)) {}
// The move operations and the destructor are defined here, after `Held`, because a unique_ptr
// needs the complete type to destroy what it owns.
RootFolder::RootFolder(RootFolder&&) noexcept = default;
RootFolder& RootFolder::operator=(RootFolder&&) noexcept = default;
RootFolder::~RootFolder() = default;

Expected<RootFolder, std::error_code> RootFolder::open(std::string_view relative, bool create,
                                                       mode_t mode) {
  auto root = SafeFolder::openTrusted(platform::fileSystemRoot());
  if (!root) return Unexpected(root.error());
  // An empty path means the root itself, so `create` and `mode` play no part.
  if (relative.empty()) {
    return RootFolder(std::make_unique<Held>(Held{std::move(*root)}), "/");
  }
  auto folder = root->openFolder(relative, create ? Missing::Create : Missing::Fail, mode);
  if (!folder) return Unexpected(folder.error());
  return RootFolder(std::make_unique<Held>(Held{std::move(*folder)}), "/" + std::string(relative));
}

Expected<RootFolder, std::error_code> RootFolder::openFolder(std::string_view relative, bool create,
                                                             mode_t mode) const {
  auto folder = held_->folder.openFolder(relative, create ? Missing::Create : Missing::Fail, mode);
  if (!folder) return Unexpected(folder.error());
  // The root's path is already a slash, so it is dropped before joining: "/" and "Library" give
  // "/Library", while "/Library" and "Logs" give "/Library/Logs".
  return RootFolder(std::make_unique<Held>(Held{std::move(*folder)}),
                    (path_ == "/" ? "" : path_) + "/" + std::string(relative));
}

Expected<void, std::error_code> RootFolder::writeFile(std::string_view name,
                                                      std::span<const std::uint8_t> bytes,
                                                      mode_t mode) const {
  return held_->folder.writeFileAtomically(name, bytes, mode);
}

Expected<void, std::error_code> RootFolder::writeFile(std::string_view name, std::string_view text,
                                                      mode_t mode) const {
  return writeFile(name, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                   mode);
}

Expected<std::optional<std::string>, std::error_code> RootFolder::readFile(
    std::string_view name, std::size_t maxBytes) const {
  auto bytes = held_->folder.readFile(name, maxBytes);
  if (!bytes) return Unexpected(bytes.error());
  // A result without bytes is passed on as an empty optional, which keeps it apart from a file of
  // length zero: that one gives an empty string.
  if (!*bytes) return std::optional<std::string>();
  return std::optional<std::string>(std::string((*bytes)->begin(), (*bytes)->end()));
}

Expected<bool, std::error_code> RootFolder::removeFile(std::string_view name) const {
  return held_->folder.removeFile(name);
}

Expected<std::vector<std::string>, std::error_code> RootFolder::regularFiles() const {
  return held_->folder.regularFiles();
}

Expected<bool, std::error_code> RootFolder::removeEmptyFolder(std::string_view name) const {
  return held_->folder.removeEmptyFolder(name);
}

int RootFolder::descriptor() const { return held_->folder.descriptor(); }

bool isPlainFileName(std::string_view name) { return platform::fs::isPlainName(name); }

}  // namespace qb::files
