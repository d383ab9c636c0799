// The files through which Linux keeps its password policy, all under the file-system root:
//
//   /etc/security/pwquality.conf.d/<name>.conf   quality rules (one drop-in file of our own)
//   /etc/security/faillock.conf                  lock-out after failed attempts
//   /etc/security/pwhistory.conf                 passwords remembered
//   /etc/login.defs                              defaults for accounts made later
//   /etc/shadow                                  each account's ageing fields
//
// Option files are changed one option line at a time, everything else in them kept byte for
// byte; every write replaces the file atomically (readers see the old file or the new one). The
// shadow file is rewritten only while the password-file lock is held: `lckpwdf` on the machine's
// own root, the same fcntl lock on "etc/.pwd.lock" of any other root.
#pragma once

#include <quorbis/foundation/Expected.h>

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qb::platform::passwordpolicy {

/// How an option line reads: "name = value" (the PAM modules' files) or "NAME value"
/// (login.defs).
enum class OptionStyle { Equals, Blank };

/// The first line of `text` that sets `name` (not a comment), without its newline; nothing when
/// no line does.
std::optional<std::string> optionLine(std::string_view text, std::string_view name,
                                      OptionStyle style);
/// The line that sets `name` to `value`. Both must be plain tokens (checked by the caller).
std::string formatOption(std::string_view name, std::string_view value, OptionStyle style);
/// `text` with the first line that sets `name` replaced by `line`, or removed when `line` is
/// nothing; a line is appended when none sets it. Every other line stays as it was.
std::string withOptionLine(std::string_view text, std::string_view name,
                           const std::optional<std::string>& line, OptionStyle style);

/// A file's text with the mode and group it had.
struct FileText {
  std::string text;
  mode_t mode = 0644;
  gid_t group = 0;
};

/// The file at `systemPath` under the root; nothing when it (or its folder) is missing.
/// `file_too_large` past 4 MiB, ELOOP for a link.
Expected<std::optional<FileText>, std::error_code> readPolicyFile(std::string_view systemPath);
/// Replaces (or creates) the file at `systemPath` with `text`, `mode` and, when given, `group`;
/// missing folders on the way are made (root-owned, 0755).
Expected<void, std::error_code> writePolicyFile(std::string_view systemPath, std::string_view text,
                                                mode_t mode, std::optional<gid_t> group = {});
/// Removes the file at `systemPath`; false when there was none.
Expected<bool, std::error_code> removePolicyFile(std::string_view systemPath);

/// The shadow file as the system names it.
inline constexpr std::string_view kShadowPath = "/etc/shadow";

/// The fields of one shadow line: nothing unless it has exactly nine, the first not empty.
std::optional<std::vector<std::string>> shadowFields(std::string_view line);
std::string joinShadowFields(const std::vector<std::string>& fields);

/// Runs `change` on the lines of the shadow file (each without its newline) while the
/// password-file lock is held; when it returns true the file is replaced atomically, keeping its
/// mode and group. `no_such_file_or_directory` when the root has no shadow file.
Expected<void, std::error_code> updateShadow(
    const std::function<bool(std::vector<std::string>& lines)>& change);

}  // namespace qb::platform::passwordpolicy
