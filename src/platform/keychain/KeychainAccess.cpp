/*
 * Decides whether the running program may use a stored key, and builds and serializes the access
 * lists that decision rests on. An access object holds entries that pair authorizations with
 * trusted applications and a prompt flag; it is made by create or defaultAccess and converted to
 * and from a property list. At use time checkUse takes the entry for decrypting, finds the calling
 * program through /proc and asks entryTrusts whether it is listed, then either returns at once or
 * puts the question to the user. Application groups get their members from the settings file, or
 * from a built-in list when the settings don't define the group.
 */
#include "platform/keychain/KeychainAccess.h"

#include <sys/stat.h>
#include <unistd.h>

#include <quorbis/foundation/PlistCodec.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/alerts/AlertService.h"
#include "platform/base/FileSystemRoot.h"
#include "platform/keychain/KeychainSettings.h"

namespace qb::platform::keychain {
namespace {

// The two parts surround an entitlement name, so the one accepted form reads entitlement["name"]
// exists.
constexpr std::string_view kRequirementPrefix = "entitlement[\"";
constexpr std::string_view kRequirementSuffix = "\"] exists";

// Follows links to one absolute path, so that two spellings of the same program compare equal. A
// path that does not exist gives nullopt, which equals no program.
std::optional<std::string> resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

// This library's programs where an installation puts them, for the group "Quorbis" when the
// settings name no members.
std::vector<std::string> builtInGroup(std::string_view group) {
  if (group != "Quorbis") return {};
  // Both install prefixes are listed. A path that isn't installed does no harm, because
  // entryTrusts resolves each member and an unresolved one matches nothing.
  return {"/usr/bin/quorbis-profiles",
          "/usr/sbin/quorbis-agentd",
          "/usr/libexec/quorbis/plugins/quorbis-plugin-certificates",
          "/usr/local/bin/quorbis-profiles",
          "/usr/local/sbin/quorbis-agentd",
          "/usr/local/libexec/quorbis/plugins/quorbis-plugin-certificates"};
}

}  // namespace

// Reads the file anew on each call, so an edit takes effect at the next check. Whatever the reason
// for nullopt (missing, refused or unreadable as a dictionary), applicationGroupMembers then uses
// the built-in group.
std::optional<plist::Dictionary> keychainSettings() {
  const std::string path = keychainSettingsPath();
  struct stat info {};
  // lstat does not follow a link, so a symbolic link at this path is refused as not being a
  // regular file.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // The settings decide which programs count as group members, so the file must belong to root and
  // not be writable by group or others: 0644 & 022 is 0 and passes, 0664 & 022 is 020 and is
  // refused. A file of exactly 262144 bytes is still read.
  if (info.st_uid != 0 || (info.st_mode & 022) != 0 || info.st_size > 256 * 1024) {
    return std::nullopt;
  }
  std::ifstream file(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
  auto value = plist::read(bytes);
  if (!value || value->asDictionary() == nullptr) return std::nullopt;
  return *value->asDictionary();
}

namespace {

plist::Value applicationToPlist(const TrustedApplication& app) {
  plist::Dictionary out;
  out.set("Kind", static_cast<int>(app.kind));
  out.set("Value", app.value);
  if (!app.description.empty()) out.set("Description", app.description);
  return out;
}

// Kind and Value are required and Description is optional, matching applicationToPlist, which
// leaves an empty description out.
std::optional<TrustedApplication> applicationFromPlist(const plist::Value& value) {
  const plist::Dictionary* dict = value.asDictionary();
  if (dict == nullptr) return std::nullopt;
  const auto* kind = dict->find("Kind");
  const std::string* text = dict->getString("Value");
  if (kind == nullptr || kind->asInteger() == nullptr || text == nullptr) return std::nullopt;
  const std::int64_t k = kind->asInteger()->asSigned();
  // Checked before the cast, so that a stored number outside 1 to 3 never becomes a Kind.
  if (k < 1 || k > 3) return std::nullopt;
  TrustedApplication app;
  app.kind = static_cast<TrustedApplication::Kind>(k);
  app.value = *text;
  if (const std::string* description = dict->getString("Description")) app.description = *description;
  return app;
}

}  // namespace

std::string keychainSettingsPath() { return underRoot("/etc/quorbis/keychain.plist"); }

// Gives nullopt when the link cannot be resolved; checkUse then treats the program as not listed.
std::optional<std::string> callingProgram() { return resolved("/proc/self/exe"); }

// Without a path the calling program is meant. The resolved path is stored, not the one passed in,
// so a link that is later pointed elsewhere does not change which program the entry names.
Result<TrustedApplication> trustedApplicationFromPath(const std::optional<std::string>& path) {
  const std::optional<std::string> program = path ? resolved(*path) : callingProgram();
  if (!program) {
    return keychainError(KeychainStatus::NotFound,
                         (path ? *path : std::string("the calling program")) + ": no such program");
  }
  struct stat info {};
  if (::stat(program->c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      ::access(program->c_str(), X_OK) != 0) {
    return keychainError(KeychainStatus::NotFound, *program + ": not an executable file");
  }
  return TrustedApplication{TrustedApplication::Kind::Path, *program, ""};
}

Result<TrustedApplication> trustedApplicationFromGroup(std::string_view group) {
  if (group.empty()) return keychainError(KeychainStatus::Decode, "an application group needs a name");
  return TrustedApplication{TrustedApplication::Kind::Group, std::string(group), ""};
}

Result<TrustedApplication> trustedApplicationFromRequirement(std::string_view requirement,
                                                             std::string_view description) {
  // The size test comes first because it keeps the subtraction in the suffix test from wrapping
  // around. It also demands a name: prefix and suffix take 13 + 9 = 22 characters, so 22 is
  // refused and 23, a one-letter name, is accepted.
  const bool wellFormed =
      requirement.size() > kRequirementPrefix.size() + kRequirementSuffix.size() &&
      requirement.substr(0, kRequirementPrefix.size()) == kRequirementPrefix &&
      requirement.substr(requirement.size() - kRequirementSuffix.size()) == kRequirementSuffix;
  if (!wellFormed) {
    return keychainError(KeychainStatus::Decode,
                         "the requirement \"" + std::string(requirement) + "\" does not compile");
  }
  return TrustedApplication{TrustedApplication::Kind::Requirement, std::string(requirement),
                            std::string(description)};
}

// Both entries always carry a list, even an empty one, and an empty list trusts no program. Only
// an entry whose list is absent trusts any program, and this method never makes one.
AccessObject AccessObject::create(std::string title, std::vector<TrustedApplication> applications) {
  AccessObject access;
  access.title = std::move(title);
  // The applications are copied here and moved only into the second entry; moving them here would
  // leave the entry for changing the list empty.
  access.entries.push_back(AclEntry{{std::string(kAuthorizationDecrypt)}, applications,
                                    access.title, kPromptRequirePassphrase});
  access.entries.push_back(AclEntry{{std::string(kAuthorizationChangeAcl)},
                                    std::move(applications), access.title, 0});
  return access;
}

// The pointers lead into the entries vector, so adding or removing entries makes them invalid.
std::vector<AclEntry*> AccessObject::entriesFor(std::string_view authorization) {
  std::vector<AclEntry*> out;
  for (AclEntry& entry : entries) {
    for (const std::string& granted : entry.authorizations) {
      if (granted == authorization) {
        out.push_back(&entry);
        // Stops at the first match, so an entry naming the authorization twice is returned once.
        break;
      }
    }
  }
  return out;
}

std::vector<const AclEntry*> AccessObject::entriesFor(std::string_view authorization) const {
  std::vector<const AclEntry*> out;
  // Casting const away is harmless because the other overload modifies nothing; the pointers
  // become const again in the result.
  for (AclEntry* entry : const_cast<AccessObject*>(this)->entriesFor(authorization)) {
    out.push_back(entry);
  }
  return out;
}

plist::Value AccessObject::toPlist() const {
  plist::Array list;
  for (const AclEntry& entry : entries) {
    plist::Dictionary out;
    plist::Array authorizations;
    for (const std::string& a : entry.authorizations) authorizations.emplace_back(a);
    out.set("Authorizations", std::move(authorizations));
    // The key is left out when there is no list, because fromPlist must tell "any program" (no
    // key) from "no program" (an empty array).
    if (entry.applications) {
      plist::Array apps;
      for (const TrustedApplication& app : *entry.applications) apps.push_back(applicationToPlist(app));
      out.set("Applications", std::move(apps));
    }
    out.set("Description", entry.description);
    out.set("PromptSelector", static_cast<int>(entry.promptSelector));
    list.emplace_back(std::move(out));
  }
  plist::Dictionary root;
  root.set("Title", title);
  root.set("Entries", std::move(list));
  return root;
}

// One malformed entry, authorization or application rejects the whole object, so a damaged list is
// not read back with parts silently dropped. Unknown keys are ignored, and an entry without a
// prompt selector keeps its initial value.
std::optional<AccessObject> AccessObject::fromPlist(const plist::Value& value) {
  const plist::Dictionary* root = value.asDictionary();
  if (root == nullptr) return std::nullopt;
  const std::string* title = root->getString("Title");
  const plist::Array* entries = root->getArray("Entries");
  if (title == nullptr || entries == nullptr) return std::nullopt;
  AccessObject access;
  access.title = *title;
  for (const plist::Value& item : *entries) {
    const plist::Dictionary* dict = item.asDictionary();
    if (dict == nullptr) return std::nullopt;
    AclEntry entry;
    if (const plist::Array* authorizations = dict->getArray("Authorizations")) {
      for (const plist::Value& a : *authorizations) {
        if (a.asString() == nullptr) return std::nullopt;
        entry.authorizations.push_back(*a.asString());
      }
    }
    if (const plist::Array* apps = dict->getArray("Applications")) {
      // Sets the list before reading members, so an empty array stays an empty list and does not
      // turn into "any program".
      entry.applications.emplace();
      for (const plist::Value& a : *apps) {
        auto app = applicationFromPlist(a);
        if (!app) return std::nullopt;
        entry.applications->push_back(std::move(*app));
      }
    }
    if (const std::string* description = dict->getString("Description")) {
      entry.description = *description;
    }
    const auto* prompt = dict->find("PromptSelector");
    if (prompt != nullptr && prompt->asInteger() != nullptr) {
      entry.promptSelector = static_cast<std::uint16_t>(prompt->asInteger()->asSigned());
    }
    access.entries.push_back(std::move(entry));
  }
  return access;
}

AccessObject defaultAccess() {
  std::vector<TrustedApplication> apps;
  // If the calling program cannot be determined, the list stays empty and each use of the key has
  // to be confirmed.
  if (auto self = trustedApplicationFromPath(std::nullopt)) apps.push_back(std::move(*self));
  AccessObject access = AccessObject::create("Default", std::move(apps));
  // The storing program may use its own key without being asked each time.
  for (AclEntry* entry : access.entriesFor(kAuthorizationDecrypt)) entry->promptSelector = 0;
  return access;
}

std::vector<std::string> applicationGroupMembers(std::string_view group) {
  if (auto settings = keychainSettings()) {
    const plist::Dictionary* groups = settings->getDictionary("ApplicationGroups");
    const plist::Array* members = groups != nullptr ? groups->getArray(group) : nullptr;
    // A group present in the settings replaces the built-in one entirely, even with an empty
    // array, which leaves it without members.
    if (members != nullptr) {
      std::vector<std::string> out;
      for (const plist::Value& member : *members) {
        if (member.asString() != nullptr) out.push_back(*member.asString());
      }
      return out;
    }
  }
  return builtInGroup(group);
}

// Expects an already resolved path in program. Entries of kind Requirement match nothing here, so
// a list holding only those trusts no program.
bool entryTrusts(const AclEntry& entry, const std::string& program) {
  if (!entry.applications) return true;
  for (const TrustedApplication& app : *entry.applications) {
    if (app.kind == TrustedApplication::Kind::Path) {
      if (resolved(app.value) == program) return true;
    } else if (app.kind == TrustedApplication::Kind::Group) {
      for (const std::string& member : applicationGroupMembers(app.value)) {
        if (resolved(member) == program) return true;
      }
    }
  }
  return false;
}

// The list mainly decides between silent use and a question: a program not on it can still be
// allowed by the user. Only an access object without a decrypt entry refuses outright. The answer
// is not written to the list, so the next use asks again.
Result<void> checkUse(const AccessObject& access, std::string_view itemLabel,
                      std::string_view purpose) {
  const auto entries = access.entriesFor(kAuthorizationDecrypt);
  if (entries.empty()) {
    return keychainError(KeychainStatus::AccessDenied, "the item's access list allows no use");
  }
  // Only the first decrypt entry counts; programs listed in later ones are not considered.
  const AclEntry& entry = *entries.front();
  const std::optional<std::string> program = callingProgram();
  // An unknown program is not listed even where the entry trusts any program, so it leads to the
  // question.
  const bool listed = program && entryTrusts(entry, *program);
  // Being listed is not enough when the entry has the passphrase flag, as those from create do;
  // defaultAccess clears it for this reason.
  if (listed && (entry.promptSelector & kPromptRequirePassphrase) == 0) return {};
  alerts::AlertRequest request;
  request.header = "Keychain Access";
  request.message = "\"" + program.value_or("An unknown program") + "\" wants to use the key \"" +
                    std::string(itemLabel) + "\" in your keychain to " + std::string(purpose) +
                    ".";
  request.defaultButton = "Allow";
  request.alternateButton = "Deny";
  const int answer = alerts::alertService().ask(request);
  if (answer == alerts::kAlertDefaultResponse) return {};
  if (answer == alerts::kAlertAlternateResponse) {
    return keychainError(KeychainStatus::AccessDenied,
                         "the use of the key \"" + std::string(itemLabel) + "\" was denied");
  }
  // Any answer other than the two buttons ends here, so the key is used only after an explicit
  // Allow.
  return keychainError(KeychainStatus::Cancelled, "nobody allowed the use of the key \"" +
                                                      std::string(itemLabel) + "\"");
}

}  // namespace qb::platform::keychain
