/*
 * Edits option text in memory and reads, replaces and removes the policy files under the
 * file-system root. The option functions touch no file: a caller reads with readPolicyFile,
 * changes the text with withOptionLine and passes it to writePolicyFile, along with the mode and
 * group that were read. Each system path is split into folder and name, and the folder is opened
 * below the root before the file is reached by name. Of these functions only updateShadow takes
 * the password-file lock, which it holds across its read, change and write.
 */
#include "platform/passwordpolicy/PasswordPolicyFiles.h"

#include <fcntl.h>
#include <shadow.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/base/FileSystemRoot.h"
#include "platform/base/UniqueFd.h"
#include "platform/fs/SafeFolder.h"

namespace qb::platform::passwordpolicy {
namespace {

constexpr std::size_t kMaxPolicyFile = 4u << 20;

// The generic category lets an errno value compare equal to the std::errc constants tested below.
std::error_code errorOf(int code) { return std::error_code(code, std::generic_category()); }

// The views point into `text`, which must outlive them. A final newline ends the last line and
// starts no empty one: "a\nb\n" gives "a" and "b", and an empty text gives no lines.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    // npos + 1 wraps to 0, so going on here would take the same last line again forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The option a line sets, or "" for a comment, a blank line or anything else.
std::string_view optionOf(std::string_view line, OptionStyle style) {
  while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
  // Blanks are stripped first, so an indented comment is still seen as one.
  if (line.empty() || line.front() == '#') return {};
  std::size_t end = 0;
  // With Equals, "minlen=8" and "minlen = 8" both yield "minlen"; with Blank, "=" is an ordinary
  // character of the name.
  while (end < line.size() && !isBlank(line[end]) &&
         !(style == OptionStyle::Equals && line[end] == '='))
    ++end;
  return line.substr(0, end);
}

struct FileName {
  std::string folder;  // relative to the root
  std::string name;
};

// Leading slashes go because the folder is opened relative to the root:
// "/etc/security/faillock.conf" gives "etc/security" and "faillock.conf", while "/x" gives an
// empty folder and "x".
FileName split(std::string_view systemPath) {
  while (!systemPath.empty() && systemPath.front() == '/') systemPath.remove_prefix(1);
  const std::size_t slash = systemPath.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(systemPath)};
  return {std::string(systemPath.substr(0, slash)), std::string(systemPath.substr(slash + 1))};
}

Expected<fs::SafeFolder, std::error_code> folderOf(const FileName& file, fs::Missing missing) {
  auto root = fs::SafeFolder::openTrusted(fileSystemRoot());
  // An empty folder means the file sits directly in the root; a failure to open the root is passed
  // on unchanged.
  if (!root || file.folder.empty()) return root;
  return root->openFolder(file.folder, missing, 0755);
}

// Returns an empty optional for a missing file and an error for one that cannot be read, so
// callers must test both levels.
Expected<std::optional<FileText>, std::error_code> readIn(const fs::SafeFolder& folder,
                                                          const std::string& name) {
  auto bytes = folder.readFile(name, kMaxPolicyFile);
  if (!bytes) return Unexpected(bytes.error());
  if (!*bytes) return std::optional<FileText>();
  struct stat info {};
  // The mode and group are those of the name itself, not of a link's target, and are kept so that
  // a rewrite can restore them.
  if (::fstatat(folder.descriptor(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return Unexpected(errorOf(errno));
  }
  FileText file;
  file.text.assign((*bytes)->begin(), (*bytes)->end());
  // Drops the file-type bits: 0100640 becomes 0640.
  file.mode = info.st_mode & 07777;
  file.group = info.st_gid;
  return std::optional<FileText>(std::move(file));
}

// A view without a copy, valid only as long as `text` is.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The password-file lock for the life of the object.
class PasswordFileLock {
 public:
  static Expected<PasswordFileLock, std::error_code> take() {
    if (fileSystemRoot() == "/") {
      // An error_code of 0 would read as success, so EAGAIN stands in when errno was left at zero.
      if (::lckpwdf() != 0) return Unexpected(errorOf(errno != 0 ? errno : EAGAIN));
      return PasswordFileLock(true, UniqueFd());
    }
    // Another root gets the lock the shadow tools take, on its own lock file.
    auto etc = folderOf({"etc", ".pwd.lock"}, fs::Missing::Fail);
    if (!etc) return Unexpected(etc.error());
    UniqueFd fd(::openat(etc->descriptor(), ".pwd.lock",
                         O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return Unexpected(errorOf(errno));
    // A zero start and length, counted from the beginning, cover the whole file however long it
    // is. Such locks belong to the process: closing any other descriptor of this file would drop
    // the lock too.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    // Blocks until the current holder lets go; a signal interrupts the wait, which then starts
    // over.
    while (::fcntl(fd.get(), F_SETLKW, &whole) != 0) {
      if (errno != EINTR) return Unexpected(errorOf(errno));
    }
    return PasswordFileLock(false, std::move(fd));
  }
  // Clearing the source's flag leaves one owner, so the moved-from object does not unlock while
  // the new one still relies on the lock.
  PasswordFileLock(PasswordFileLock&& other) noexcept
      : machine_(std::exchange(other.machine_, false)), fd_(std::move(other.fd_)) {}
  PasswordFileLock& operator=(PasswordFileLock&&) = delete;
  ~PasswordFileLock() {
    if (machine_) ::ulckpwdf();
  }

 private:
  PasswordFileLock(bool machine, UniqueFd fd) : machine_(machine), fd_(std::move(fd)) {}
  bool machine_;
  UniqueFd fd_;  // closing it drops the fcntl lock
};

}  // namespace

// `name` must not be empty, since optionOf gives "" for comments and blank lines and the first of
// those would match.
std::optional<std::string> optionLine(std::string_view text, std::string_view name,
                                      OptionStyle style) {
  for (std::string_view line : linesOf(text)) {
    if (optionOf(line, style) == name) return std::string(line);
  }
  return std::nullopt;
}

std::string formatOption(std::string_view name, std::string_view value, OptionStyle style) {
  std::string line(name);
  line += style == OptionStyle::Equals ? " = " : "\t";
  line += value;
  return line;
}

std::string withOptionLine(std::string_view text, std::string_view name,
                           const std::optional<std::string>& line, OptionStyle style) {
  std::string result;
  bool replaced = false;
  const bool endsWithNewline = text.empty() || text.back() == '\n';
  const std::vector<std::string_view> lines = linesOf(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool last = i + 1 == lines.size();
    // Only the first match is changed; later lines that set the same name are copied as they are.
    if (!replaced && optionOf(lines[i], style) == name) {
      replaced = true;
      // Skips the newline below as well, so the line disappears without leaving an empty one.
      if (!line) continue;
      result += *line;
    } else {
      result += lines[i];
    }
    // The last line gets a newline only if the text ended with one, so an unfinished last line
    // stays unfinished.
    if (!last || endsWithNewline) result += '\n';
  }
  // An unfinished last line is closed before appending: "a = 1" plus "b = 2" becomes "a = 1\nb =
  // 2\n".
  if (!replaced && line) {
    if (!result.empty() && result.back() != '\n') result += '\n';
    result += *line;
    result += '\n';
  }
  return result;
}

Expected<std::optional<FileText>, std::error_code> readPolicyFile(std::string_view systemPath) {
  const FileName file = split(systemPath);
  auto folder = folderOf(file, fs::Missing::Fail);
  if (!folder) {
    // A missing folder means a missing file, not a failure.
    if (folder.error() == std::errc::no_such_file_or_directory) return std::optional<FileText>();
    return Unexpected(folder.error());
  }
  return readIn(*folder, file.name);
}

Expected<void, std::error_code> writePolicyFile(std::string_view systemPath, std::string_view text,
                                                mode_t mode, std::optional<gid_t> group) {
  const FileName file = split(systemPath);
  auto folder = folderOf(file, fs::Missing::Create);
  if (!folder) return Unexpected(folder.error());
  return folder->writeFileAtomically(file.name, bytesOf(text), mode, group);
}

Expected<bool, std::error_code> removePolicyFile(std::string_view systemPath) {
  const FileName file = split(systemPath);
  auto folder = folderOf(file, fs::Missing::Fail);
  if (!folder) {
    if (folder.error() == std::errc::no_such_file_or_directory) return false;
    return Unexpected(folder.error());
  }
  return folder->removeFile(file.name);
}

// Empty fields count, trailing ones too: "root:*:19000:0:99999:7:::" has eight colons and so nine
// fields, the last three empty.
std::optional<std::vector<std::string>> shadowFields(std::string_view line) {
  std::vector<std::string> fields;
  while (true) {
    const std::size_t colon = line.find(':');
    fields.emplace_back(line.substr(0, colon));
    if (colon == std::string_view::npos) break;
    line.remove_prefix(colon + 1);
  }
  if (fields.size() != 9 || fields[0].empty()) return std::nullopt;
  return fields;
}

// Undoes shadowFields. Nothing is escaped, so a colon inside a field would shift the fields after
// it.
std::string joinShadowFields(const std::vector<std::string>& fields) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) line += ':';
    line += fields[i];
  }
  return line;
}

Expected<void, std::error_code> updateShadow(
    const std::function<bool(std::vector<std::string>& lines)>& change) {
  const FileName file = split(kShadowPath);
  auto folder = folderOf(file, fs::Missing::Fail);
  if (!folder) return Unexpected(folder.error());
  // A root without a shadow file gets no lock file either.
  if (auto present = folder->hasFile(file.name); !present || !*present) {
    return Unexpected(present ? std::make_error_code(std::errc::no_such_file_or_directory)
                              : present.error());
  }
  // Held until the function returns, hence past the write below.
  auto lock = PasswordFileLock::take();
  if (!lock) return Unexpected(lock.error());
  // Read only once the lock is held, so that changes made by an earlier holder are not overwritten
  // with older text.
  auto current = readIn(*folder, file.name);
  if (!current) return Unexpected(current.error());
  // The file may have gone between the check above and the lock.
  if (!*current) return Unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  std::vector<std::string> lines;
  for (std::string_view line : linesOf((*current)->text)) lines.emplace_back(line);
  // False leaves the file untouched and still counts as success.
  if (!change(lines)) return {};
  std::string text;
  // Every line is written with a newline, even if the last one had none before.
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
  return folder->writeFileAtomically(file.name, bytesOf(text), (*current)->mode, (*current)->group);
}

}  // namespace qb::platform::passwordpolicy
