// The machine's own account files, "/etc/passwd" and "/etc/group" under the file-system root,
// read with our own parser so that a sandbox root answers from its own files and a malformed line
// is skipped instead of trusted.
#pragma once

#include <quorbis/foundation/Expected.h>

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qb::platform {

struct PasswdEntry {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string gecos;
  std::string home;
  std::string shell;
  bool operator==(const PasswdEntry&) const = default;
};

struct GroupEntry {
  std::string name;
  gid_t gid = 0;
  std::vector<std::string> members;
  bool operator==(const GroupEntry&) const = default;
};

/// One line (without its newline). Nothing for a comment, a blank line, an NSS compatibility
/// entry ("+..."/"-...") or a line that is not exactly of the form: 7 fields for passwd, 4 for
/// group, an empty name, an id that is not decimal or does not fit (or is the reserved -1).
std::optional<PasswdEntry> parsePasswdLine(std::string_view line);
std::optional<GroupEntry> parseGroupLine(std::string_view line);

/// Lines in the files' form (the password field written as "x"). The fields must not hold ':',
/// ',' (members) or a newline; entries from the parsers never do.
std::string formatPasswdLine(const PasswdEntry& entry);
std::string formatGroupLine(const GroupEntry& entry);

/// Every well-formed line of a whole file's text, in file order.
std::vector<PasswdEntry> parsePasswdFile(std::string_view text);
std::vector<GroupEntry> parseGroupFile(std::string_view text);

/// The entries of the files under the file-system root; empty when a file does not exist.
Expected<std::vector<PasswdEntry>, std::error_code> readLocalPasswd();
Expected<std::vector<GroupEntry>, std::error_code> readLocalGroups();

}  // namespace qb::platform
