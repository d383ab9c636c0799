#include <quorbis/foundation/HostIdentity.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/base/FileSystemRoot.h"
#include "platform/base/RootOwnedFile.h"

namespace {

// A UUID file holds one line; anything much longer is not one.
constexpr std::size_t kMaxIdentityBytes = 128;

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The 32 digits of a UUID or machine id, upper-case; empty when `text` is neither form.
std::string hexDigitsOf(std::string_view text) {
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (text[i] == '-')) return {};
      if (!dash) digits += text[i];
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return {};
  }
  if (!std::all_of(digits.begin(), digits.end(), isHex)) return {};
  std::transform(digits.begin(), digits.end(), digits.begin(), [](char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  });
  return digits;
}

std::string canonicalOf(const std::string& digits) {
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
         digits.substr(16, 4) + "-" + digits.substr(20);
}

// The trimmed text of a file under the root, read as the system's setting when `rootOwned`.
std::optional<std::string> fileText(std::string_view absolute, bool rootOwned) {
  const std::string path = qb::platform::underRoot(absolute);
  if (rootOwned) {
    auto bytes = qb::platform::readRootOwnedFile(path, kMaxIdentityBytes);
    if (!bytes || !*bytes) return std::nullopt;
    return std::string(trimmed(
        std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size())));
  }
  // The firmware's and the system's own files: read-only facts, not settings anyone gives.
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return std::nullopt;
  char buffer[kMaxIdentityBytes + 1];
  const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
  std::fclose(file);
  if (n > kMaxIdentityBytes) return std::nullopt;
  return std::string(trimmed(std::string_view(buffer, n)));
}

}  // namespace

std::optional<std::string> QBCanonicalUUIDString(std::string_view text) {
  const std::string digits = hexDigitsOf(trimmed(text));
  if (digits.empty()) return std::nullopt;
  return canonicalOf(digits);
}

std::optional<std::string> QBCopyHardwareUUID() {
  if (auto setting = fileText(kQBHostUUIDSettingPath, true)) {
    if (auto uuid = QBCanonicalUUIDString(*setting)) return uuid;
  }
  if (auto product = fileText(kQBHostDMIProductUUIDPath, false)) {
    const std::string digits = hexDigitsOf(*product);
    if (digits.size() == 32 && digits != std::string(32, '0') && digits != std::string(32, 'F')) {
      return canonicalOf(digits);
    }
  }
  if (auto machine = fileText(kQBHostMachineIDPath, false)) {
    // The machine id is 32 digits without dashes; a 36-character text there is not one.
    if (machine->size() == 32) {
      const std::string digits = hexDigitsOf(*machine);
      if (!digits.empty() && digits != std::string(32, '0')) return canonicalOf(digits);
    }
  }
  return std::nullopt;
}
