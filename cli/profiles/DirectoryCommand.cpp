// directory list: what the directory offers a user, record by record, for "install
// --directory-uuid".
#include <quorbis/agent/DirectoryProfiles.h>
#include <quorbis/profile/QBProfile.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "Commands.h"
#include "DirectoryProfiles.h"
#include "Json.h"
#include "Outcome.h"
#include "Printable.h"
#include "RootOption.h"
#include "Sandbox.h"
#include "common/ExitCodes.h"

namespace qb::profiles {
namespace {

constexpr OptionSpec kDirectoryListOptions[] = {
    {"--user", true}, {"--json", false}, {"--root", true}, {"--keep-running", false}};

constexpr std::string_view kDirectoryListHelp =
    "usage: quorbis-profiles directory list [--user NAME] [--json] [--root DIR] [--keep-running]\n"
    "\n"
    "Lists the profiles that directory records hold for the user NAME (their own record, the\n"
    "records of their groups and the computer's), or, without --user, for the computer. The\n"
    "management agent reads them from the local attribute store and, when it is configured,\n"
    "from the LDAP directory. Each shows its record type and name, the directory node, the\n"
    "attribute UUID (which \"install --directory-uuid\" takes), the document's identifier and\n"
    "its file name.\n"
    "\n"
    "  --user NAME     the profiles for this user\n"
    "  --json          print one JSON object: {\"ok\": true, \"profiles\": [...]}\n"
    "  --root DIR      work in the sandbox root DIR (see \"install --help\")\n"
    "  --keep-running  leave the agent started for the sandbox running\n"
    "\n"
    "Exit status: 0 listed (also when there are none), 2 usage error, 5 no agent.\n";

// A key that is absent or holds something other than a string reads as empty text, so an
// incomplete entry is still listed with blank fields.
std::string text(const plist::Dictionary& info, std::string_view key) {
  const std::string* value = info.getString(key);
  return value != nullptr ? *value : std::string();
}

// The identifier of the document an entry carries, when it decodes.
std::optional<std::string> documentIdentifier(const plist::Dictionary& info) {
  // Nothing comes back in three cases: no "Data" key, a value that isn't data, or bytes that
  // QBProfile can't turn into a profile. The callers still list such an entry, since its record
  // and UUID remain useful.
  const plist::Value* data = info.find("Data");
  if (data == nullptr || data->asData() == nullptr) return std::nullopt;
  std::shared_ptr<QBProfile> profile = QBProfile::initWithData(data->asData()->toVector(), nullptr);
  if (!profile) return std::nullopt;
  return profile->profileIdentifier();
}

// Compares character by character without regard to case, so "ab12-CD" equals "AB12-cd". Giving
// both ends of both ranges makes texts of different length unequal instead of reading past the
// shorter one. Dashes and braces aren't normalised and must match. The cast to unsigned char is
// required because toupper is undefined for negative char values.
bool sameUUID(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::toupper(static_cast<unsigned char>(x)) ==
           std::toupper(static_cast<unsigned char>(y));
  });
}

int runDirectoryList(const ParsedOptions& options) {
  constexpr std::string_view kCommand = "directory list";
  // Read first, because every failure reported below has to know whether to answer in JSON.
  const bool json = options.has("--json");
  // The root has to be applied before the sandbox is opened and the agent is asked. A status here
  // means the option was not accepted, and it becomes the exit status.
  if (std::optional<int> status = applyRootOption(kCommand, options)) return *status;
  const std::string* user = options.value("--user");
  Failure failure;
  // Held in a local until the function returns, so the sandbox stays open while the agent is
  // queried and the output is written.
  std::unique_ptr<Sandbox> sandbox = Sandbox::open(options.has("--keep-running"), &failure);
  if (!sandbox) return reportFailure(kCommand, failure, json);
  // Without --user the empty name goes down, which stands for the computer.
  std::optional<plist::Array> profiles = directoryProfiles(user ? *user : "", &failure);
  if (!profiles) return reportFailure(kCommand, failure, json);

  std::string out;
  if (json) {
    {
      // The writers live in this inner block so that their destructors have run before the final
      // newline is appended to `out`, the string they write into.
      JsonObject top(out);
      top.boolean("ok", true);
      JsonArray list(top.member("profiles"));
      for (const plist::Value& entry : *profiles) {
        const plist::Dictionary* info = entry.asDictionary();
        // An entry that isn't a dictionary is passed over before list.next() is called, so no
        // array element is begun for it.
        if (info == nullptr) continue;
        JsonObject p(list.next());
        p.string("recordType", jsonSafe(text(*info, "KYType")));
        p.string("recordName", jsonSafe(text(*info, "KYRecordName")));
        p.string("node", jsonSafe(text(*info, "KYNode")));
        p.string("attributeUUID", jsonSafe(text(*info, "KYAttributeUUID")));
        const std::optional<std::string> identifier = documentIdentifier(*info);
        // An entry without a decodable document passes an empty optional here, not an empty
        // string, which keeps "no identifier" apart from an identifier that is blank. The text
        // form prints "(no usable document)" for the same case.
        p.string("identifier", identifier ? std::optional(jsonSafe(*identifier)) : std::nullopt);
        p.string("filename", jsonSafe(text(*info, "Filename")));
      }
    }
    out += "\n";
  } else if (profiles->empty()) {
    // Having no profiles is a normal result: the text names whom the search was for, and the exit
    // status is still that of success.
    out = std::string("No directory profiles for ") +
          (user ? "user '" + printable(*user) + "'" : std::string("the computer")) + ".\n";
  } else {
    for (const plist::Value& entry : *profiles) {
      const plist::Dictionary* info = entry.asDictionary();
      if (info == nullptr) continue;
      const std::optional<std::string> identifier = documentIdentifier(*info);
      out += printable(identifier.value_or("(no usable document)")) + "\n";
      out += "  record:         " + printable(text(*info, "KYType")) + " " +
             printable(text(*info, "KYRecordName")) + "\n";
      out += "  node:           " + printable(text(*info, "KYNode")) + "\n";
      out += "  attribute UUID: " + printable(text(*info, "KYAttributeUUID")) + "\n";
      out += "  file:           " + printable(text(*info, "Filename")) + "\n";
    }
  }
  writeText(stdout, out);
  return cli::kExitOk;
}

}  // namespace

std::optional<plist::Array> directoryProfiles(std::string_view userName, Failure* failure) {
  // The agent gathers them for the super-user only; anyone else would read its refusal as an
  // agent that gave nothing.
  if (::geteuid() != 0) {
    *failure = {FailureKind::Refused, std::string(userName), std::nullopt,
                "the directory's profiles are gathered for the super-user only"};
    return std::nullopt;
  }
  // The name is passed by address even when it is empty, so the computer's case is an empty name
  // and not a null pointer. An empty array in return is a valid answer and goes to the caller as
  // it is; only a missing array becomes the Unavailable failure.
  std::optional<plist::Array> profiles = GetKYProfiles(&userName);
  if (!profiles) {
    *failure = {FailureKind::Unavailable, std::string(userName), std::nullopt,
                "the management agent gave no list of directory profiles"};
  }
  return profiles;
}

std::optional<plist::Dictionary> directoryProfileWithUUID(std::string_view userName,
                                                          std::string_view uuid, Failure* failure) {
  // On failure `failure` has already been filled by directoryProfiles, so refusal and an
  // unavailable agent reach the caller unchanged and aren't confused with NotFound.
  std::optional<plist::Array> profiles = directoryProfiles(userName, failure);
  if (!profiles) return std::nullopt;
  // The first entry whose UUID matches decides the outcome, and later entries with the same UUID
  // are not looked at.
  for (const plist::Value& entry : *profiles) {
    const plist::Dictionary* info = entry.asDictionary();
    if (info == nullptr || !sameUUID(text(*info, "KYAttributeUUID"), uuid)) continue;
    const plist::Value* data = info->find("Data");
    // A match without document bytes ends the search with Failed instead of NotFound, because the
    // profile is offered but can't be used. The bytes are only checked for presence here, not
    // decoded, so a caller must still expect a document that doesn't parse.
    if (data == nullptr || data->asData() == nullptr || data->asData()->empty()) {
      *failure = {FailureKind::Failed, std::string(uuid), std::nullopt,
                  "the directory profile holds no usable document"};
      return std::nullopt;
    }
    // Returns a copy of the dictionary, which is needed because `info` points into the local array
    // that is destroyed on return.
    return *info;
  }
  *failure = {FailureKind::NotFound, std::string(uuid), std::nullopt,
              "no directory profile with this attribute UUID"};
  return std::nullopt;
}

// `dispatch` keeps its null default, so this command gets its options already parsed against
// kDirectoryListOptions through `run`.
const Command kDirectoryListCommand{"directory list",
                                    "list the profiles directory records hold for a user",
                                    kDirectoryListHelp, kDirectoryListOptions, runDirectoryList};

}  // namespace qb::profiles
