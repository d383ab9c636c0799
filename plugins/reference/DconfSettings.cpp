/*
 * Turns dconf payloads into keyfiles and lock files, has the dconf program compile them into one
 * database per scope, and names that database in a dconf profile. checkDconfPayload judges a
 * single payload; composeDconfKeyfiles runs it on the payloads of the gathered profiles and merges
 * what passes into one keyfile per profile; applyDconfSettings puts that list in force. What
 * carries over between calls is on disk: the scope's ".d" folder, its compiled database and the
 * dconf profiles. On install the profile is written last, so that it does not name a database
 * before there is one. An empty list means the scope's last settings are gone, and the same things
 * are taken away. The steps that touch files report failure as text, with an empty string for
 * success.
 */
#include "DconfSettings.h"

#include <quorbis/foundation/FileSystemRoot.h>
#include <quorbis/foundation/ProcessSpawn.h>
#include <quorbis/foundation/RootFolder.h>

#include <gio/gio.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include "DesktopText.h"

namespace qb::desktop {
namespace {

using files::RootFolder;

// No leading slash here or in the next path: RootFolder::open gets them as they stand, and the
// error texts put the slash in front themselves.
constexpr std::string_view kDbFolder = "etc/dconf/db";
constexpr std::string_view kProfileFolder = "etc/dconf/profile";
// Error texts spell this name out as "/user", so a change here has to be made there too.
constexpr std::string_view kDefaultProfile = "user";
constexpr std::string_view kDconfProgram = "/usr/bin/dconf";
constexpr std::size_t kMaxProfileBytes = 64 * 1024;
constexpr std::size_t kMaxKeyfileBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxLabel = 200;
// The first line of a default profile this system wrote because the machine had none: the
// file goes again with the last device settings.
constexpr std::string_view kCreatedMarker =
    "# Written by Quorbis for its managed settings; removed with the last of them.";

// One deleter for the GLib types held here: the pointer's type picks the overload, and so the
// matching release function. A type without an overload does not compile, so a new one needs its
// line here first.
struct GFreer {
  void operator()(GVariant* v) const { g_variant_unref(v); }
  void operator()(GError* e) const { g_error_free(e); }
  void operator()(GSettingsSchemaSource* s) const { g_settings_schema_source_unref(s); }
  void operator()(GSettingsSchema* s) const { g_settings_schema_unref(s); }
  void operator()(GSettingsSchemaKey* k) const { g_settings_schema_key_unref(k); }
  void operator()(GVariantType* t) const { g_variant_type_free(t); }
  void operator()(char* s) const { g_free(s); }
};
// unique_ptr skips the deleter for a null pointer, which is why the overloads above need no null
// check of their own.
template <class T>
using GHeld = std::unique_ptr<T, GFreer>;

// For text from a payload, GLib or dconf that goes into an error message, so that a huge value
// cannot swell the message.
std::string clip(std::string_view text) { return clipped(text, kMaxLabel); }

// The cast matters where char is signed. The UTF-8 letter é is the bytes 0xC3 0xA9; the first
// would be -61 and count as below 0x20, but is 195 after the cast and passes.
bool hasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The installed GSettings schemas with a fixed path, by path: what types the keys have. Only the
// root's own schema folders count, so a sandbox checks against its own.
class Schemas {
 public:
  Schemas() {
    const std::string root = QBCopyFileSystemRoot();
    for (const char* folder :
         {"/usr/share/glib-2.0/schemas", "/usr/local/share/glib-2.0/schemas"}) {
      // A root of "/" is left out so that the path does not start with two slashes. With a root of
      // "/tmp/box" the first folder is "/tmp/box/usr/share/glib-2.0/schemas".
      const std::string path = (root == "/" ? "" : root) + folder;
      GError* raw = nullptr;
      // The null parent keeps lookups inside this one folder; the default source would bring in
      // schemas from outside the root.
      GSettingsSchemaSource* source =
          g_settings_schema_source_new_from_directory(path.c_str(), nullptr, FALSE, &raw);
      GHeld<GError> error(raw);
      // A folder without compiled schemas is no error: keys without a schema are still checked as
      // GVariant text, just without an expected type.
      if (source == nullptr) continue;
      sources_.emplace_back(source);
      char** fixed = nullptr;
      // The null in last place leaves out the relocatable schemas: they have no path of their own,
      // so no key path could be matched to them.
      g_settings_schema_source_list_schemas(source, FALSE, &fixed, nullptr);
      for (char** id = fixed; id != nullptr && *id != nullptr; ++id) {
        GHeld<GSettingsSchema> schema(g_settings_schema_source_lookup(source, *id, FALSE));
        if (schema == nullptr || g_settings_schema_get_path(schema.get()) == nullptr) continue;
        // emplace keeps the entry that is already there, so for a path found in both folders the
        // schema from /usr/share wins over the one from /usr/local/share.
        byPath_.emplace(g_settings_schema_get_path(schema.get()), std::move(schema));
      }
      g_strfreev(fixed);
    }
  }

  // The key `name` of the schema at `dir` ("/org/gnome/desktop/session/"), or null.
  GSettingsSchemaKey* key(const std::string& dir, const std::string& name) const {
    // `dir` has to end in a slash, as schema paths do, or nothing is found. The name is looked up
    // with has_key first because g_settings_schema_get_key treats an unknown name as a programming
    // error and ends the process. The caller owns the reference it gets and has to release it.
    auto it = byPath_.find(dir);
    if (it == byPath_.end() || !g_settings_schema_has_key(it->second.get(), name.c_str())) {
      return nullptr;
    }
    return g_settings_schema_get_key(it->second.get(), name.c_str());
  }

 private:
  // Members are destroyed in reverse order, so the schemas in byPath_ are released before the
  // sources they were looked up in.
  std::vector<GHeld<GSettingsSchemaSource>> sources_;
  std::map<std::string, GHeld<GSettingsSchema>> byPath_;
};

// The value text checked and made canonical, or the reason it is refused.
bool checkValue(const Schemas& schemas, const std::string& path, const std::string& text,
                std::string& canonical, std::string& reason) {
  // A line break or other control character could end the keyfile line and start a section of
  // its own; GVariant text never needs one (strings escape them).
  if (hasControl(text)) {
    reason = "holds a control character";
    return false;
  }
  // The folder keeps its slash: "/org/gnome/desktop/session/idle-delay" is looked up as
  // "/org/gnome/desktop/session/" and "idle-delay". The caller has already passed the path through
  // isDconfKeyPath, so there is a slash to find.
  const std::size_t slash = path.rfind('/');
  GHeld<GSettingsSchemaKey> key(schemas.key(path.substr(0, slash + 1), path.substr(slash + 1)));
  // With a null type the parser infers one from the text: a bare 300 is then an int32, while a
  // schema that says uint32 makes the same text a uint32. The type belongs to `key`, which has to
  // outlive its use below.
  const GVariantType* type = key ? g_settings_schema_key_get_value_type(key.get()) : nullptr;
  GError* raw = nullptr;
  const char* start = text.c_str();
  // No end pointer: text after the value is an error, not something to ignore.
  GVariant* parsed = g_variant_parse(type, start, start + text.size(), nullptr, &raw);
  GHeld<GError> error(raw);
  if (parsed == nullptr) {
    reason = std::string("is no GVariant text") + (type ? " of the schema's type " : "") +
             (type ? std::string(g_variant_type_peek_string(type),
                                 g_variant_type_get_string_length(type))
                   : std::string()) +
             ": " + clip(error ? error->message : "");
    return false;
  }
  GHeld<GVariant> value(g_variant_ref_sink(parsed));
  // Parsing has settled the type only. A number of the right type can still lie outside the
  // schema's range, and a string can be none of its choices.
  if (key && !g_settings_schema_key_range_check(key.get(), value.get())) {
    reason = "is outside the range or choices the schema allows";
    return false;
  }
  // TRUE asks for type annotations, so the text carries its type into the keyfile, where no schema
  // is at hand: a uint32 of 300 is printed as "uint32 300", which does not read back as an int32.
  GHeld<char> printed(g_variant_print(value.get(), TRUE));
  canonical = printed.get();
  if (hasControl(canonical)) {  // printing escapes them; never write a line that breaks
    reason = "does not print on one line";
    return false;
  }
  return true;
}

const std::string* stringOf(const plist::Value& value) { return value.asString(); }

// The padding makes the order by name the same as the order of the list, up to 9999: 2 and 10 give
// "0002-" and "0010-", whereas a plain "10-" would sort before "2-".
std::string keyfileName(std::size_t index, std::string_view identifier) {
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "%04zu-", index);
  return prefix + fileNamePart(identifier);
}

// --- files ---------------------------------------------------------------------------------------

// Removes every regular file of `folder` (and of its locks/ when asked).
std::string clearFolder(const RootFolder& folder) {
  // Covers the folder's own regular files; a caller that wants locks/ emptied too opens it and
  // makes a second call, as removeKeyfileFolder does. The first file that cannot be removed ends
  // the work, and those already removed stay gone.
  auto names = folder.regularFiles();
  if (!names) return errorText(folder.path(), names.error());
  for (const std::string& name : *names) {
    if (auto removed = folder.removeFile(name); !removed) {
      return errorText(folder.path() + "/" + name, removed.error());
    }
  }
  return {};
}

// Makes `folder` (and its locks/) hold exactly `keyfiles`.
std::string syncKeyfiles(const RootFolder& folder, const std::vector<DconfKeyfile>& keyfiles) {
  // Opened with creation, so a fresh folder gets its locks/ here even when no keyfile has locks.
  auto locks = folder.openFolder("locks", true, 0755);
  if (!locks) return errorText(folder.path() + "/locks", locks.error());
  std::set<std::string> keep, keepLocks;
  for (const DconfKeyfile& file : keyfiles) {
    if (auto written = folder.writeFile(file.name, file.keyfile, 0644); !written) {
      return errorText(folder.path() + "/" + file.name, written.error());
    }
    keep.insert(file.name);
    // Without locks the name stays out of keepLocks, so a lock file left under that name from an
    // earlier state is removed below instead of holding keys that are no longer locked.
    if (file.locks.empty()) continue;
    if (auto written = locks->writeFile(file.name, file.locks, 0644); !written) {
      return errorText(locks->path() + "/" + file.name, written.error());
    }
    keepLocks.insert(file.name);
  }
  // Stale files go after the new ones are written, so a failed write leaves the old files that
  // have other names in place. The address of the set tells which of the two folders it belongs
  // to.
  for (auto* pair : {&keep, &keepLocks}) {
    const RootFolder& where = pair == &keep ? folder : *locks;
    auto names = where.regularFiles();
    if (!names) return errorText(where.path(), names.error());
    for (const std::string& name : *names) {
      if (pair->count(name) != 0) continue;
      if (auto removed = where.removeFile(name); !removed) {
        return errorText(where.path() + "/" + name, removed.error());
      }
    }
  }
  return {};
}

// Takes the folder `name` of `parent` (with its locks/) away entirely.
std::string removeKeyfileFolder(const RootFolder& parent, const std::string& name) {
  // A folder that is not there counts as removed, so a removal can be repeated and cleanup can be
  // called at any point.
  auto folder = parent.openFolder(name, false);
  if (!folder) {
    return folder.error() == std::errc::no_such_file_or_directory
               ? std::string()
               : errorText(parent.path() + "/" + name, folder.error());
  }
  // Works from the inside out, since only an empty folder can be removed: the files of locks/,
  // locks/ itself, then the folder's files and the folder. A file that will not go is reported; a
  // folder that stays behind is not.
  if (auto locks = folder->openFolder("locks", false); locks) {
    if (std::string failed = clearFolder(*locks); !failed.empty()) return failed;
    (void)folder->removeEmptyFolder("locks");
  }
  if (std::string failed = clearFolder(*folder); !failed.empty()) return failed;
  (void)parent.removeEmptyFolder(name);
  return {};
}

// Descriptor 7 and the name "x" give "/proc/self/fd/7/x". "self" is whichever process opens the
// path, so dconf must have the descriptor open under the same number; that is why runDconf is told
// which ones to keep.
std::string fdPath(const RootFolder& folder, std::string_view name = {}) {
  std::string path = "/proc/self/fd/" + std::to_string(folder.descriptor());
  if (!name.empty()) path += "/" + std::string(name);
  return path;
}

// Runs dconf with `arguments`, the folders reached through their descriptors. Empty on success,
// else what dconf said (its first line) or why it could not run.
std::string runDconf(std::vector<std::string> arguments, const std::vector<int>& kept,
                     const RootFolder& logFolder) {
  process::SpawnOptions options;
  options.program = std::string(kDconfProgram);
  options.arguments = std::move(arguments);
  options.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  options.keptDescriptors = kept;
  // Standard error is written to a path that goes through this descriptor, so it has to be kept as
  // well. A log from an earlier run is removed first, or its text could be reported as this run's.
  options.keptDescriptors.push_back(logFolder.descriptor());
  (void)logFolder.removeFile("dconf.log");
  options.standardErrorFile = fdPath(logFolder, "dconf.log");
  auto run = process::runCapturingOutput(std::move(options), 64 * 1024);
  if (!run)
    return "dconf cannot be run: " + std::error_code(run.error(), std::system_category()).message();
  std::string said;
  // Read before the exit status is looked at, because the log is removed either way. A log that is
  // missing or cannot be read leaves `said` empty, and the message then does without a reason.
  if (auto log = logFolder.readFile("dconf.log", 64 * 1024); log && *log) said = **log;
  (void)logFolder.removeFile("dconf.log");
  if (run->exitStatus == 0) return {};
  // Without a line end `eol` is npos, and substr then takes the whole text.
  const std::size_t eol = said.find('\n');
  said = clip(said.substr(0, eol));
  return "dconf failed" + (said.empty() ? std::string() : ": " + said);
}

// Decides between the two ways of compiling: "dconf update" works on the system's own
// /etc/dconf/db, so under any other root it would compile the wrong databases.
bool rootIsMachine() { return QBCopyFileSystemRoot() == "/"; }

// The keyfiles and locks `folder` holds now.
std::vector<DconfKeyfile> snapshot(const RootFolder& folder) {
  // The result has the form syncKeyfiles takes, so it can be written straight back. A keyfile
  // without a lock file gets empty locks, which syncKeyfiles turns into no lock file again.
  std::vector<DconfKeyfile> out;
  auto names = folder.regularFiles();
  auto locks = folder.openFolder("locks", false);
  if (names) {
    for (const std::string& name : *names) {
      DconfKeyfile file{name, {}, {}};
      if (auto text = folder.readFile(name, kMaxKeyfileBytes); text && *text) file.keyfile = **text;
      if (locks) {
        if (auto text = locks->readFile(name, kMaxKeyfileBytes); text && *text) file.locks = **text;
      }
      out.push_back(std::move(file));
    }
  }
  return out;
}

// On the machine itself: the keyfiles go in place and "dconf update" compiles them, which also
// tells running sessions. Should the update fail, the keyfiles that were there go back, so that
// they keep matching the database in force.
std::string updateMachine(const RootFolder& folder, const std::vector<DconfKeyfile>& keyfiles,
                          const RootFolder& log) {
  // Has to be taken before the first write, since both failure paths below restore from it. A sync
  // that fails halfway may already have replaced some files.
  const std::vector<DconfKeyfile> before = snapshot(folder);
  if (std::string failed = syncKeyfiles(folder, keyfiles); !failed.empty()) {
    (void)syncKeyfiles(folder, before);
    return failed;
  }
  // No descriptors are passed for the databases, because "dconf update" finds their folder by
  // itself.
  std::string failed = runDconf({"update"}, {}, log);
  if (failed.empty()) return {};
  (void)syncKeyfiles(folder, before);
  return "the dconf databases were not updated (" + failed + ")";
}

// --- profiles ------------------------------------------------------------------------------------

std::vector<std::string> splitLines(const std::string& text) {
  // Empty lines in the middle are kept, but a final line end adds none: "a\n\nb\n" gives "a", ""
  // and "b".
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Ends every line, the last included, so a text that came without a final line end gains one when
// it is written back.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// For comparing only: the callers keep the line as it was written, so indentation in an
// administrator's profile survives. A line of nothing but blanks gives an empty string.
std::string trimmed(const std::string& line) {
  const std::size_t first = line.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return line.substr(first, line.find_last_not_of(" \t") - first + 1);
}

std::string systemDbLine(std::string_view database) { return "system-db:" + std::string(database); }

// The default profile's lines with the device database named (or, with `present` false, no
// longer named). Nothing else changes; the line goes right below the user database, so that
// managed settings rank above the machine's other system databases.
std::vector<std::string> withDeviceLine(std::vector<std::string> lines, bool present) {
  const std::string ours = systemDbLine(kDconfDeviceDatabase);
  auto it = std::find_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return trimmed(l) == ours; });
  if (!present) {
    if (it != lines.end()) lines.erase(it);
    return lines;
  }
  // A line that is already there keeps its place, even if someone moved it, so installing again
  // changes nothing.
  if (it != lines.end()) return lines;
  auto userDb = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return trimmed(l).rfind("user-db:", 0) == 0;
  });
  // "user-db:user" followed by "system-db:local" gets our line between the two. With no user
  // database in the profile our line comes first.
  lines.insert(userDb == lines.end() ? lines.begin() : std::next(userDb), ours);
  return lines;
}

// Besides changing the file it hands back in `resulting` the lines now in force, which
// refreshUserProfiles builds the users' profiles from.
std::string updateDefaultProfile(const RootFolder& profiles, bool present,
                                 std::vector<std::string>& resulting) {
  auto existing = profiles.readFile(kDefaultProfile, kMaxProfileBytes);
  if (!existing) return errorText(profiles.path() + "/user", existing.error());
  // No default profile exists. A plain "user-db:user" stands in for it; a removal writes nothing,
  // and an install creates the file with the marker on top.
  if (!*existing) {
    resulting = {"user-db:user"};
    if (!present) return {};
    resulting = {std::string(kCreatedMarker), "user-db:user", systemDbLine(kDconfDeviceDatabase)};
    auto written = profiles.writeFile(kDefaultProfile, joinLines(resulting), 0644);
    return written ? std::string() : errorText(profiles.path() + "/user", written.error());
  }
  const std::vector<std::string> before = splitLines(**existing);
  resulting = withDeviceLine(before, present);
  // The file was created with three lines, so two are left once the device line is out. Just that
  // pair is taken as our own file and deleted; if anyone has added a line since, the size differs
  // and the file stays, without our line.
  if (!present && !resulting.empty() && resulting.front() == kCreatedMarker &&
      resulting.size() == 2 && trimmed(resulting[1]) == "user-db:user") {
    auto removed = profiles.removeFile(kDefaultProfile);
    resulting = {"user-db:user"};
    return removed ? std::string() : errorText(profiles.path() + "/user", removed.error());
  }
  // Compares lines, not bytes, so a file that already says the right thing is not rewritten just
  // to gain a final line end.
  if (resulting == before) return {};
  auto written = profiles.writeFile(kDefaultProfile, joinLines(resulting), 0644);
  return written ? std::string() : errorText(profiles.path() + "/user", written.error());
}

// A user's profile: the default profile with the user's database right above the device's (or,
// without device settings, right below the user database).
std::vector<std::string> userProfileLines(std::vector<std::string> defaults,
                                          const std::string& database) {
  std::vector<std::string> lines;
  for (std::string& line : defaults) {
    // The marker tells updateDefaultProfile that it may delete the default profile, so it has no
    // place in a user's profile.
    if (line == kCreatedMarker) continue;
    lines.push_back(std::move(line));
  }
  const std::string device = systemDbLine(kDconfDeviceDatabase);
  auto it = std::find_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return trimmed(l) == device; });
  // The insertion below goes in front of `it`. At the device line that puts the user's database
  // right above it; at the user-db line one step further is needed to land below. With neither
  // line present `it` is the end, and the database goes last.
  if (it == lines.end()) {
    it = std::find_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return trimmed(l).rfind("user-db:", 0) == 0; });
    if (it != lines.end()) ++it;
  }
  lines.insert(it, systemDbLine(database));
  // `database` has to start with the user prefix, which is cut off here to leave the uid.
  lines.insert(lines.begin(), "# The dconf profile of uid " +
                                  database.substr(kDconfUserDatabasePrefix.size()) +
                                  "'s sessions, written by Quorbis.");
  return lines;
}

// Rewrites every user's profile from the default profile, so that each still names the device
// database exactly when the default does.
std::string refreshUserProfiles(const RootFolder& profiles,
                                const std::vector<std::string>& defaults) {
  auto names = profiles.regularFiles();
  if (!names) return errorText(profiles.path(), names.error());
  for (const std::string& name : *names) {
    // A user's profile has the same name as the user's database, so the prefix picks it out and
    // the name can be passed on as the database. Other profiles are left alone.
    if (name.rfind(kDconfUserDatabasePrefix, 0) != 0) continue;
    const std::string text = joinLines(userProfileLines(defaults, name));
    auto current = profiles.readFile(name, kMaxProfileBytes);
    // An unchanged profile is not written again. One that could not be read does not count as
    // unchanged and is rewritten.
    if (current && *current && **current == text) continue;
    if (auto written = profiles.writeFile(name, text, 0644); !written) {
      return errorText(profiles.path() + "/" + name, written.error());
    }
  }
  return {};
}

}  // namespace

bool isDconfKeyPath(std::string_view path) {
  // The shortest path that can pass is "/a/b", four characters. A slash at the end would name a
  // folder, not a key.
  if (path.size() < 4 || path.size() > 1024 || path.front() != '/' || path.back() == '/') {
    return false;
  }
  std::size_t components = 0;
  std::size_t start = 1;
  // For "/a/b" the segments start at 1 and 3; after the last one `start` is 5, past the size of 4,
  // and the loop ends. Two slashes in a row give an empty segment, which is refused.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == ".." ||
        !std::all_of(segment.begin(), segment.end(), isNameChar)) {
      return false;
    }
    ++components;
    start = end + 1;
  }
  // A keyfile needs a group as well as a key name, so "/abcd", with its single component, is
  // refused.
  return components >= 2;
}

// Stops at the first fault. When `error` is set, `keys` holds just the settings read before it and
// lockOnly is still empty, so a caller that applies settings has to look at `error` first, as
// composeDconfKeyfiles does.
DconfCheck checkDconfPayload(const plist::Dictionary& payload) {
  DconfCheck check;
  const plist::Value* settings = payload.find("Settings");
  const plist::Value* locks = payload.find("Locks");
  const plist::Value* mandatory = payload.find("Mandatory");
  if (settings == nullptr && locks == nullptr) {
    check.error = "has neither \"Settings\" nor \"Locks\"";
    return check;
  }
  if (settings != nullptr && settings->asDictionary() == nullptr) {
    check.error = "has \"Settings\" that are not a dictionary of key paths";
    return check;
  }
  if (locks != nullptr && locks->asArray() == nullptr) {
    check.error = "has \"Locks\" that are not an array of key paths";
    return check;
  }
  if (mandatory != nullptr && mandatory->asBoolean() == nullptr) {
    check.error = "has \"Mandatory\" that is not a boolean";
    return check;
  }
  const bool allLocked = mandatory != nullptr && *mandatory->asBoolean();
  // A set, so a path listed twice in "Locks" counts once and lockOnly comes out sorted.
  std::set<std::string> locked;
  if (locks != nullptr) {
    for (const plist::Value& each : *locks->asArray()) {
      const std::string* path = stringOf(each);
      if (path == nullptr || !isDconfKeyPath(*path)) {
        check.error = "locks \"" + (path ? clip(*path) : std::string("(not a string)")) +
                      "\", which is not a dconf key path";
        return check;
      }
      locked.insert(*path);
    }
  }
  // Reads the schema folders, so it is built once for all settings, and only after the payload's
  // shape and its locks have passed.
  const Schemas schemas;
  if (settings != nullptr) {
    for (const auto& entry : *settings->asDictionary()) {
      if (!isDconfKeyPath(entry.key)) {
        check.error = "sets \"" + clip(entry.key) + "\", which is not a dconf key path";
        return check;
      }
      const std::string* text = stringOf(entry.value);
      if (text == nullptr) {
        check.error = "sets \"" + entry.key + "\" to a value that is not GVariant text";
        return check;
      }
      // Locked by "Mandatory", which covers the whole payload, or by being named in "Locks".
      DconfKey key{entry.key, {}, allLocked || locked.count(entry.key) != 0};
      std::string reason;
      if (!checkValue(schemas, entry.key, *text, key.value, reason)) {
        check.error = "sets \"" + entry.key + "\" to a value that " + reason;
        return check;
      }
      check.keys.push_back(std::move(key));
    }
  }
  // Picks the locks that have no value in this payload. With "/a/b" in "Settings" and both "/a/b"
  // and "/a/c" in "Locks", the first is a locked key above and "/a/c" ends up in lockOnly.
  for (const std::string& path : locked) {
    const bool hasValue = std::any_of(check.keys.begin(), check.keys.end(),
                                      [&](const DconfKey& k) { return k.path == path; });
    if (!hasValue) check.lockOnly.push_back(path);
  }
  return check;
}

std::vector<DconfKeyfile> composeDconfKeyfiles(const std::vector<ProfileShare>& profiles) {
  std::vector<DconfKeyfile> out;
  for (const ProfileShare& profile : profiles) {
    // Group (the key's folder without its slashes) -> key name -> value; locks by path.
    std::map<std::string, std::map<std::string, std::string>> groups;
    std::set<std::string> locks;
    for (const plist::Dictionary& payload : profile.payloads) {
      DconfCheck check = checkDconfPayload(payload);
      // A payload that does not pass, for instance because a schema has changed since it was
      // installed, is left out, so that it does not keep the other settings from being applied.
      if (!check.error.empty()) continue;
      for (const DconfKey& key : check.keys) {
        const std::size_t slash = key.path.rfind('/');
        // "/org/gnome/desktop/session/idle-delay" has its last slash at 26, which gives the group
        // "org/gnome/desktop/session" and the name "idle-delay". If two payloads of one profile
        // set the same key, the later value replaces the earlier, while a lock from either one
        // stays.
        groups[key.path.substr(1, slash - 1)][key.path.substr(slash + 1)] = key.value;
        if (key.locked) locks.insert(key.path);
      }
      locks.insert(check.lockOnly.begin(), check.lockOnly.end());
    }
    // A profile with nothing to say gets no file and uses up no number, as the index below counts
    // the files made so far.
    if (groups.empty() && locks.empty()) continue;
    DconfKeyfile file;
    file.name = keyfileName(out.size(), profile.identifier);
    // The maps are sorted, so the same settings give the same text whatever order the payloads
    // list them in.
    for (const auto& [group, keys] : groups) {
      file.keyfile += "[" + group + "]\n";
      for (const auto& [name, value] : keys) file.keyfile += name + "=" + value + "\n";
      file.keyfile += "\n";
    }
    for (const std::string& path : locks) file.locks += path + "\n";
    out.push_back(std::move(file));
  }
  return out;
}

// This one name serves as the compiled file, with ".d" added as the keyfile folder, and in the
// profile's system-db line. The presence of a uid is tested, not its value, so uid 0 gets a user
// database and not the device's.
std::string DconfScope::database() const {
  return uid ? std::string(kDconfUserDatabasePrefix) + std::to_string(*uid)
             : std::string(kDconfDeviceDatabase);
}

std::string applyDconfSettings(const DconfScope& scope, const std::vector<DconfKeyfile>& keyfiles) {
  const std::string database = scope.database();
  const std::string keyfileFolder = database + ".d";
  // The folders are created only when there is something to put in them. On a removal a missing
  // database folder means there is nothing to take away, which is success.
  auto db = RootFolder::open(kDbFolder, !keyfiles.empty());
  if (!db) {
    if (keyfiles.empty() && db.error() == std::errc::no_such_file_or_directory) return {};
    return errorText("/" + std::string(kDbFolder), db.error());
  }
  auto profiles = RootFolder::open(kProfileFolder, !keyfiles.empty());
  // Past this check `profiles` can still be without a value, but only on a removal where the
  // folder does not exist; the removal branch tests for that before using it.
  if (!profiles &&
      !(keyfiles.empty() && profiles.error() == std::errc::no_such_file_or_directory)) {
    return errorText("/" + std::string(kProfileFolder), profiles.error());
  }

  // Neither of these names ends in ".d", the ending "dconf update" goes by, so it does not take
  // the working folders for databases of their own.
  const std::string stagingName = "." + database + ".staging";
  const std::string logName = stagingName + "-log";
  if (keyfiles.empty()) {
    // The last settings of the scope are gone: so is everything that was written for them.
    if (rootIsMachine()) {
      // An empty database first, so that running sessions let go of the old one's values.
      if (auto folder = db->openFolder(keyfileFolder, false); folder) {
        auto log = db->openFolder(logName, true, 0700);
        if (!log) return errorText(db->path() + "/" + logName, log.error());
        // Has to succeed before anything is deleted: on failure updateMachine puts the keyfiles
        // back and the call ends here, with database and profile still in place.
        std::string failed = updateMachine(*folder, {}, *log);
        (void)db->removeEmptyFolder(logName);
        if (!failed.empty()) return failed;
      }
    }
    if (std::string failed = removeKeyfileFolder(*db, keyfileFolder); !failed.empty())
      return failed;
    if (auto removed = db->removeFile(database); !removed) {
      return errorText(db->path() + "/" + database, removed.error());
    }
    if (!profiles) return {};
    // A user's own profile is simply deleted; the default profile and those of other users do not
    // depend on it.
    if (scope.uid) {
      auto removed = profiles->removeFile(database);
      return removed ? std::string()
                     : errorText(profiles->path() + "/" + database, removed.error());
    }
    // Receives the default profile's lines without the device database, so that the users'
    // profiles stop naming it as well.
    std::vector<std::string> defaults;
    if (std::string failed = updateDefaultProfile(*profiles, false, defaults); !failed.empty()) {
      return failed;
    }
    return refreshUserProfiles(*profiles, defaults);
  }

  // Staged first and compiled from there: a database that does not compile changes nothing.
  auto staging = db->openFolder(stagingName, true, 0700);
  if (!staging) return errorText(db->path() + "/" + stagingName, staging.error());
  auto cleanup = [&] { (void)removeKeyfileFolder(*db, stagingName); };
  // Fills the staging folder exactly as the real one will be, locks included, so that the compile
  // below judges what will be put in force.
  if (std::string failed = syncKeyfiles(*staging, keyfiles); !failed.empty()) {
    cleanup();
    return failed;
  }
  auto log = db->openFolder(logName, true, 0700);
  if (!log) {
    cleanup();
    return errorText(db->path() + "/" + logName, log.error());
  }
  auto dropLog = [&] { (void)db->removeEmptyFolder(logName); };
  // On the machine itself "dconf update" compiles and tells running sessions; elsewhere the
  // database is compiled in place (atomically: readers see the old file or the new).
  const std::string output = rootIsMachine() ? "." + database + ".check" : database;
  // On the machine this is a trial run: the ".check" file is deleted below and only dconf's
  // verdict counts. Both folders are reached through descriptors, so both are kept open for the
  // child.
  std::string failed = runDconf({"compile", fdPath(*db, output), fdPath(*staging)},
                                {db->descriptor(), staging->descriptor()}, *log);
  cleanup();
  if (rootIsMachine()) (void)db->removeFile(output);
  if (!failed.empty()) {
    dropLog();
    return "the dconf database " + database + " did not compile (" + failed + ")";
  }
  // The real keyfiles are touched from here on, after the compile has succeeded.
  auto folder = db->openFolder(keyfileFolder, true, 0755);
  if (!folder) {
    dropLog();
    return errorText(db->path() + "/" + keyfileFolder, folder.error());
  }
  // Under another root the database is already compiled, so the keyfiles just have to be brought
  // in line with it.
  failed =
      rootIsMachine() ? updateMachine(*folder, keyfiles, *log) : syncKeyfiles(*folder, keyfiles);
  dropLog();
  if (!failed.empty()) return failed;

  std::vector<std::string> defaults;
  // For a user the default profile is read as a pattern and not changed, so other users' sessions
  // do not see this database.
  if (scope.uid) {
    auto existing = profiles->readFile(kDefaultProfile, kMaxProfileBytes);
    if (!existing) return errorText(profiles->path() + "/user", existing.error());
    defaults = *existing ? splitLines(**existing) : std::vector<std::string>{"user-db:user"};
    const std::string text = joinLines(userProfileLines(defaults, database));
    auto written = profiles->writeFile(database, text, 0644);
    return written ? std::string() : errorText(profiles->path() + "/" + database, written.error());
  }
  // The users' profiles follow the default one, so that a device database named here for the first
  // time reaches users who have a profile of their own.
  if (failed = updateDefaultProfile(*profiles, true, defaults); !failed.empty()) return failed;
  return refreshUserProfiles(*profiles, defaults);
}

}  // namespace qb::desktop
