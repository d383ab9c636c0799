/*
 * Answers whether the machine grants a given set of allowance bits. The path runs from
 * systemIntegrityAllows through grantedAllowances to readRootOwnedSetting for the bytes and
 * parseAllowances for the number. A missing file becomes 0 on the way, while an unreadable or
 * malformed one stays an error until systemIntegrityAllows turns it into false.
 */
#include "platform/integrity/SystemIntegrity.h"

#include <charconv>
#include <utility>

#include "platform/base/FileSystemRoot.h"
#include "platform/base/RootOwnedFile.h"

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
    // std::from_chars does not accept a "0x" prefix even in base 16. "0x10" thus leaves "10" and
    // gives 16, while a bare "0x" leaves nothing and is refused.
    contents.remove_prefix(2);
    base = 16;
  }
  if (contents.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] =
      std::from_chars(contents.data(), contents.data() + contents.size(), value, base);
  // An overflow sets ec; the end test refuses trailing text, as in "16 32".
  if (ec != std::errc() || end != contents.data() + contents.size()) return std::nullopt;
  return value;
}

Expected<std::optional<std::string>, std::error_code> readRootOwnedSetting(
    std::string_view systemPath, std::size_t maxBytes) {
  auto bytes = readRootOwnedFile(underRoot(systemPath), maxBytes);
  if (!bytes) return Unexpected(bytes.error());
  if (!*bytes) return std::optional<std::string>();
  return std::optional<std::string>(std::string((*bytes)->begin(), (*bytes)->end()));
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
  // With 48 granted, 16 is allowed because 48 & 16 is 16; with 32 granted the result is 0 and it
  // is not.
  return granted && (*granted & allowance) == allowance;
}

}  // namespace qb::platform::integrity
