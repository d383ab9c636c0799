// Helpers shared by every test binary.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qb::testing {

/// The bytes of `tests/fixtures/<relative>`; fails the test when the file is missing.
std::vector<std::uint8_t> readFixture(std::string_view relative);
std::vector<std::uint8_t> readFile(const std::filesystem::path& path);
/// `readFile` as text.
std::string readTextFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, std::string_view contents);

/// Sends `record` as one packet on `socket`, with `descriptor` passed along when it is not -1,
/// the way a peer that does not use the library would. Whether all of it went out.
bool sendRecordWithDescriptor(int socket, const std::vector<std::uint8_t>& record, int descriptor);

inline std::vector<std::uint8_t> bytesOf(std::string_view text) {
  return {text.begin(), text.end()};
}

/// A fresh directory under the system's temporary folder, removed with everything in it when the
/// object goes away. Socket paths under it stay short.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

}  // namespace qb::testing
