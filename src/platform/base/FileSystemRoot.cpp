#include "platform/base/FileSystemRoot.h"

#include <cstdlib>

namespace qb::platform {
namespace {

std::string normalised(std::string_view root) {
  std::string r(root.empty() ? "/" : root);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

std::string& rootSlot() {
  static std::string root = [] {
    const char* env = std::getenv("QUORBIS_ROOT");
    return normalised(env != nullptr ? env : "/");
  }();
  return root;
}

}  // namespace

const std::string& fileSystemRoot() { return rootSlot(); }

void setFileSystemRoot(std::string_view root) { rootSlot() = normalised(root); }

std::string underRoot(std::string_view absolutePath) {
  if (absolutePath.empty() || absolutePath.front() != '/') return std::string(absolutePath);
  const std::string& root = rootSlot();
  if (root == "/") return std::string(absolutePath);
  std::string out;
  out.reserve(root.size() + absolutePath.size());
  out.append(root).append(absolutePath);
  return out;
}

}  // namespace qb::platform
