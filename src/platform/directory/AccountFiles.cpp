/*
 * Turns the text of the passwd and group files into entries and entries back into lines. A read
 * takes the whole file under the file-system root, splits it at newlines and gives each line to a
 * line parser, which returns an entry or nothing. A bad line therefore costs one entry, while a
 * file that cannot be read fails the whole call. The parsers work on views into the text and copy
 * what they keep, so the entries outlive it.
 */
#include "platform/directory/AccountFiles.h"

#include "platform/base/FileSystemRoot.h"
#include "platform/prefs/PreferenceStore.h"

#include <charconv>
#include <limits>

namespace qb::platform {

namespace {

// Account files are small; a bigger one is not an account file.
constexpr std::size_t kMaxFileSize = 16 * 1024 * 1024;

// Keeps empty parts, which the callers' field counts rely on: "a::b" split at ':' gives "a", ""
// and "b". An empty text gives one empty part, not none.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::optional<std::uint32_t> parseId(std::string_view text) {
  std::uint32_t value = 0;
  if (text.empty()) return std::nullopt;
  // For an unsigned type from_chars takes no sign or leading space and reports overflow, so "+5"
  // and "4294967296" fail here. The end check rejects trailing text such as "10x".
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  // (uid_t)-1 means "no id" to the system calls; no account has it.
  if (value == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return value;
}

bool skippable(std::string_view line) {
  return line.empty() || line.front() == '#' || line.front() == '+' || line.front() == '-';
}

bool clean(std::string_view field) {
  return field.find('\0') == std::string_view::npos && field.find('\n') == std::string_view::npos;
}

// Calls `parse` on each line and keeps the results in file order, duplicates included. The empty
// part after a final newline is dropped by the line parsers as a blank line.
template <typename Entry, typename Parse>
std::vector<Entry> parseLines(std::string_view text, Parse parse) {
  std::vector<Entry> entries;
  for (std::string_view line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto entry = parse(line)) entries.push_back(std::move(*entry));
  }
  return entries;
}

Expected<std::optional<std::string>, std::error_code> readText(const char* path) {
  auto bytes = readFileContents(underRoot(path));
  if (!bytes) return Unexpected(bytes.error());
  // An empty inner optional means the file does not exist, which the readers below turn into an
  // empty list and not an error.
  if (!*bytes) return std::optional<std::string>();
  if ((*bytes)->size() > kMaxFileSize)
    return Unexpected(std::make_error_code(std::errc::file_too_large));
  return std::optional<std::string>(std::string((*bytes)->begin(), (*bytes)->end()));
}

}  // namespace

std::optional<PasswdEntry> parsePasswdLine(std::string_view line) {
  if (skippable(line) || !clean(line)) return std::nullopt;
  const auto fields = split(line, ':');
  // The password in fields[1] is neither checked nor kept. For example "ann:x:1000:100:Ann
  // Lee:/home/ann:/bin/sh" gives uid 1000 and gid 100.
  if (fields.size() != 7 || fields[0].empty()) return std::nullopt;
  const auto uid = parseId(fields[2]);
  const auto gid = parseId(fields[3]);
  if (!uid || !gid) return std::nullopt;
  return PasswdEntry{
      std::string(fields[0]), *uid, *gid, std::string(fields[4]), std::string(fields[5]),
      std::string(fields[6])};
}

std::optional<GroupEntry> parseGroupLine(std::string_view line) {
  if (skippable(line) || !clean(line)) return std::nullopt;
  const auto fields = split(line, ':');
  if (fields.size() != 4 || fields[0].empty()) return std::nullopt;
  const auto gid = parseId(fields[2]);
  if (!gid) return std::nullopt;
  GroupEntry entry{std::string(fields[0]), *gid, {}};
  if (!fields[3].empty()) {
    for (std::string_view member : split(fields[3], ',')) {
      // Stray commas add no nameless member: "ann,,bob," gives "ann" and "bob".
      if (!member.empty()) entry.members.emplace_back(member);
    }
  }
  return entry;
}

std::string formatPasswdLine(const PasswdEntry& e) {
  return e.name + ":x:" + std::to_string(e.uid) + ":" + std::to_string(e.gid) + ":" + e.gecos +
         ":" + e.home + ":" + e.shell;
}

// A group without members ends in its last colon, as in "staff:x:50:", which parseGroupLine reads
// back as four fields with an empty list.
std::string formatGroupLine(const GroupEntry& e) {
  std::string line = e.name + ":x:" + std::to_string(e.gid) + ":";
  for (std::size_t i = 0; i < e.members.size(); ++i) {
    if (i > 0) line += ',';
    line += e.members[i];
  }
  return line;
}

std::vector<PasswdEntry> parsePasswdFile(std::string_view text) {
  return parseLines<PasswdEntry>(text, parsePasswdLine);
}

std::vector<GroupEntry> parseGroupFile(std::string_view text) {
  return parseLines<GroupEntry>(text, parseGroupLine);
}

Expected<std::vector<PasswdEntry>, std::error_code> readLocalPasswd() {
  auto text = readText("/etc/passwd");
  if (!text) return Unexpected(text.error());
  if (!*text) return std::vector<PasswdEntry>();
  return parsePasswdFile(**text);
}

Expected<std::vector<GroupEntry>, std::error_code> readLocalGroups() {
  auto text = readText("/etc/group");
  if (!text) return Unexpected(text.error());
  if (!*text) return std::vector<GroupEntry>();
  return parseGroupFile(**text);
}

}  // namespace qb::platform
