// keychain list: the items of the device's keychain or of one user's, with the profile that
// installed each. Only what describes an item is shown (kind, label, fingerprint, reference,
// subject); key material never leaves the keychain through this command.
#include <quorbis/credentials/KeychainImport.h>
#include <quorbis/manager/QBProfileManager.h>

#include <map>
#include <string>
#include <vector>

#include "Commands.h"
#include "Json.h"
#include "Outcome.h"
#include "Printable.h"
#include "RootOption.h"
#include "Sandbox.h"
#include "Targets.h"
#include "common/ExitCodes.h"
#include "common/PlistText.h"

namespace qb::profiles {
namespace {

// A true flag marks an option that takes a value.
constexpr OptionSpec kKeychainOptions[] = {
    {"--user", true}, {"--json", false}, {"--root", true}, {"--keep-running", false}};

constexpr std::string_view kKeychainHelp =
    "usage: quorbis-profiles keychain list [--user NAME] [--json] [--root DIR] [--keep-running]\n"
    "\n"
    "Lists the items of the device's keychain, or of the keychain of the user NAME: for each its\n"
    "kind (certificate, private key), label, SHA-256 fingerprint, persistent reference, the\n"
    "subject and serial number of a certificate, and the installed profiles that put it there.\n"
    "Key material is never shown.\n"
    "\n"
    "  --user NAME     the keychain of this user\n"
    "  --json          print one JSON object: {\"ok\": true, \"items\": [...]}\n"
    "  --root DIR      work in the sandbox root DIR (see \"install --help\")\n"
    "  --keep-running  leave the agent started for the sandbox running\n"
    "\n"
    "Exit status: 0 listed (also when there are none), 1 failed, 2 usage error, 4 no such user,\n"
    "5 no agent.\n";

// Two lowercase digits per byte, high half first: the bytes 0x0a 0xff give "0aff". The text also
// serves as the key that joins items to profiles, so both sides must go through this function.
std::string hex(const plist::Data& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t byte : bytes) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xf]);
  }
  return out;
}

// The identifiers of the installed profiles whose keychain references name each item.
std::map<std::string, std::vector<std::string>> installers(const QBProfileSet& profiles) {
  // Maps the hex form of a keychain reference to the identifiers of the profiles that name it.
  // Building it once lets runKeychain look up each item without going through the profiles again.
  std::map<std::string, std::vector<std::string>> out;
  for (const std::shared_ptr<QBProfile>& profile : profiles) {
    const auto records = profile->userDataForKey("PersistentCertificateRef");
    // Profiles without such records, or with records of another shape, installed nothing that can
    // be matched and are passed over.
    if (!records || records->asArray() == nullptr) continue;
    const std::string identifier = profile->profileIdentifier().value_or("(no identifier)");
    for (const plist::Value& record : *records->asArray()) {
      const plist::Dictionary* dict = record.asDictionary();
      if (dict == nullptr) continue;
      // Only the values matter here; the keys are not looked at. A value is either one reference
      // or an array of them, and both are gathered into refs so that one loop handles them.
      for (const auto& entry : *dict) {
        // Holds pointers into records, not copies, so it must not outlive the pass over this
        // profile.
        std::vector<const plist::Data*> refs;
        if (const plist::Data* one = entry.value.asData()) refs.push_back(one);
        if (const plist::Array* many = entry.value.asArray()) {
          for (const plist::Value& item : *many) {
            if (item.asData() != nullptr) refs.push_back(item.asData());
          }
        }
        for (const plist::Data* ref : refs) {
          auto& list = out[hex(*ref)];
          // A profile may name one item in several records; its identifier is listed once all the
          // same. Different profiles naming the item are all kept, in the order of the profile
          // set.
          if (std::find(list.begin(), list.end(), identifier) == list.end()) {
            list.push_back(identifier);
          }
        }
      }
    }
  }
  return out;
}

// A missing or non-text entry becomes an empty string. Where absence has to be told apart, as for
// Subject, the callers ask the dictionary directly.
std::string text(const plist::Dictionary& item, std::string_view key) {
  const std::string* value = item.getString(key);
  return value != nullptr ? *value : std::string();
}

// Resolves the target, opens the sandbox, then reads two lists for that same target, the keychain
// items and the installed profiles, and joins them by reference. Nothing is printed until both
// have been read, so a failure never follows half a listing.
int runKeychain(const ParsedOptions& options) {
  constexpr std::string_view kCommand = "keychain list";
  const bool json = options.has("--json");
  if (std::optional<int> status = applyRootOption(kCommand, options)) return *status;

  Failure failure;
  std::optional<Target> target = resolveTarget(options.value("--user"), &failure);
  if (!target) return reportFailure(kCommand, failure, json);
  std::unique_ptr<Sandbox> sandbox = Sandbox::open(options.has("--keep-running"), &failure);
  if (!sandbox) return reportFailure(kCommand, failure, json);

  const std::shared_ptr<QBProfileManager> manager = QBProfileManager::sharedProfileManager();
  // The items are read by this identifier and the profiles by the record, both from one target;
  // mixing targets would leave items without their installers.
  const std::optional<std::string> guid = manager->guidForUser(target->record());
  const std::string scope = "the keychain of " + target->describe();
  std::optional<JXError> error;
  std::optional<plist::Array> items = QB_CopyKeychainItems(guid, &error);
  // No array is a failure, whereas an empty array is a valid answer that is listed as no items
  // with exit status 0.
  if (!items) {
    Failure listing;
    listing.error = error;
    listing.reason = "cannot read " + scope;
    return reportFailure(kCommand, listing, json);
  }
  // Read only to name the installers, yet a failure ends the command: without the profiles every
  // item would wrongly appear to have been installed by none.
  qb::Expected<QBProfileSet, JXError> profiles = manager->installedProfiles(target->record());
  if (!profiles) {
    return reportFailure(kCommand,
                         listingFailure(profiles.error(), "cannot list the profiles of " +
                                                              target->describe()),
                         json);
  }
  const auto installedBy = installers(*profiles);

  std::string out;
  if (json) {
    {
      JsonObject top(out);
      top.boolean("ok", true);
      // Declared after top, so it is destroyed first and the array closes before the object does.
      // entry and by follow the same rule in each round of the loop.
      JsonArray list(top.member("items"));
      for (const plist::Value& value : *items) {
        const plist::Dictionary* item = value.asDictionary();
        // Skipped before list.next() is called, so an entry that is passed over leaves no stray
        // comma or empty element.
        if (item == nullptr) continue;
        const plist::Data* ref = item->find("Reference") ? item->find("Reference")->asData() : nullptr;
        // An item without a reference gets an empty text here and is still listed.
        const std::string reference = ref != nullptr ? hex(*ref) : std::string();
        JsonObject entry(list.next());
        entry.string("kind", text(*item, "Kind"));
        entry.string("label", jsonSafe(text(*item, "Label")));
        entry.string("fingerprint", text(*item, "Fingerprint"));
        entry.string("reference", reference);
        // Items without a subject leave out both members entirely, rather than showing them as
        // null; readers of the JSON must expect them to be missing.
        if (item->getString("Subject") != nullptr) {
          entry.string("subject", jsonSafe(text(*item, "Subject")));
          entry.string("serialNumber", text(*item, "SerialNumber"));
        }
        JsonArray by(entry.member("installedBy"));
        // An item no installed profile names keeps an empty array, so the member is there for
        // every item.
        if (auto found = installedBy.find(reference); found != installedBy.end()) {
          for (const std::string& identifier : found->second) {
            cli::appendJsonString(by.next(), jsonSafe(identifier));
          }
        }
      }
    }
    out += '\n';
  } else if (items->empty()) {
    out = "No items are in " + scope + ".\n";
  } else {
    out = std::to_string(items->size()) + (items->size() == 1 ? " item is" : " items are") +
          " in " + scope + ":\n";
    for (const plist::Value& value : *items) {
      const plist::Dictionary* item = value.asDictionary();
      if (item == nullptr) continue;
      const plist::Data* ref = item->find("Reference") ? item->find("Reference")->asData() : nullptr;
      const std::string reference = ref != nullptr ? hex(*ref) : std::string();
      // The label comes from outside and may hold control characters, so it passes through
      // printable, as do the subject and the identifiers below.
      out += "\n" + text(*item, "Kind") + " \"" + printable(text(*item, "Label")) + "\"\n";
      out += "  Fingerprint:   " + text(*item, "Fingerprint") + "\n";
      out += "  Reference:     " + reference + "\n";
      if (item->getString("Subject") != nullptr) {
        out += "  Subject:       " + printable(text(*item, "Subject")) + "\n";
        out += "  Serial number: " + text(*item, "SerialNumber") + "\n";
      }
      // Joins the installers with ", "; if it is still empty after the lookup, a phrase in
      // brackets takes the place of the names.
      std::string by;
      if (auto found = installedBy.find(reference); found != installedBy.end()) {
        for (const std::string& identifier : found->second) {
          by += (by.empty() ? "" : ", ") + printable(identifier);
        }
      }
      out += "  Installed by:  " + (by.empty() ? std::string("(no installed profile)") : by) + "\n";
    }
  }
  writeText(stdout, out);
  return cli::kExitOk;
}

}  // namespace

// The name holds both words of the command line, and the handler receives options that are already
// parsed.
const Command kKeychainCommand{"keychain list", "list the items of a keychain", kKeychainHelp,
                               kKeychainOptions, runKeychain};

}  // namespace qb::profiles
