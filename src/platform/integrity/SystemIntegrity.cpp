#include "platform/integrity/SystemIntegrity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "platform/base/FileSystemRoot.h"
#include "platform/base/UniqueFd.h"

namespace qb::platform::integrity {
namespace {

constexpr std::size_t kMaxContents = 256;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<std::uint32_t> parseAllowances(std::string_view contents) {
  while (!contents.empty() && isSpace(contents.front())) contents.remove_prefix(1);
  while (!contents.empty() && isSpace(contents.back())) contents.remove_suffix(1);
  int base = 10;
  if (contents.starts_with("0x") || contents.starts_with("0X")) {
    contents.remove_prefix(2);
    base = 16;
  }
  if (contents.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] =
      std::from_chars(contents.data(), contents.data() + contents.size(), value, base);
  if (ec != std::errc() || end != contents.data() + contents.size()) return std::nullopt;
  return value;
}

Expected<std::optional<std::string>, std::error_code> readRootOwnedSetting(
    std::string_view systemPath, std::size_t maxBytes) {
  const std::string path = underRoot(systemPath);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    if (errno == ELOOP) return Unexpected(std::make_error_code(std::errc::permission_denied));
    return Unexpected(std::error_code(errno, std::generic_category()));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    return Unexpected(std::error_code(errno, std::generic_category()));
  if (!S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Unexpected(std::make_error_code(std::errc::permission_denied));
  }
  std::string contents(maxBytes + 1, '\0');
  std::size_t used = 0;
  while (used < contents.size()) {
    const ssize_t n = ::read(fd.get(), contents.data() + used, contents.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(std::error_code(errno, std::generic_category()));
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > maxBytes) return Unexpected(std::make_error_code(std::errc::invalid_argument));
  contents.resize(used);
  return std::optional<std::string>(std::move(contents));
}

Expected<std::uint32_t, std::error_code> grantedAllowances() {
  const auto contents = readRootOwnedSetting(kSystemIntegrityPath, kMaxContents);
  if (!contents) return Unexpected(contents.error());
  if (!*contents) return 0u;
  const auto value = parseAllowances(**contents);
  if (!value) return Unexpected(std::make_error_code(std::errc::invalid_argument));
  return *value;
}

bool systemIntegrityAllows(std::uint32_t allowance) {
  const auto granted = grantedAllowances();
  return granted && (*granted & allowance) == allowance;
}

}  // namespace qb::platform::integrity
