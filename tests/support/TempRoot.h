// A temporary file-system root for one test: a fresh folder, made the process's root while the
// object lives; the root before it is put back and the folder removed with everything in it when
// it goes away.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qb::testing {

class TempRoot {
 public:
  /// Makes /tmp/<prefix>.XXXXXX: short, so that socket paths under it fit their addresses, and
  /// traversable by other users, so that children that drop privileges reach the endpoints in it.
  explicit TempRoot(std::string_view prefix = "qbr");
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }
  operator const std::filesystem::path&() const { return path_; }  // NOLINT: reads as a path
  std::string string() const { return path_.string(); }
  const char* c_str() const { return path_.c_str(); }
  std::filesystem::path operator/(const std::filesystem::path& child) const {
    return path_ / child;
  }

  /// Makes this folder the process's root again (after a test switched to another one).
  void use() const;

 private:
  std::filesystem::path path_;
  std::string previous_;
};

}  // namespace qb::testing
