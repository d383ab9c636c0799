/*
 * Records passcode settings per scope in one state file and then brings the system's password
 * files, the shadow file and the users' directory attributes in line with them. A request is
 * checked, merged into the state and stored, after which applyAll() works out every target again
 * from the full state. Before a value is first replaced, what stood there is saved in a slot of
 * the same state file, and it is put back when no policy asks for it any more. For that reason the
 * state is stored before the option files and the shadow lines change. One mutex covers the whole
 * sequence from loading to applying.
 */
#include "PasscodePolicyRoutine.h"

#include <quorbis/accounts/PasscodePolicy.h>
#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/foundation/StorePaths.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "AgentFolders.h"
#include "Store.h"
#include "agent/AgentProtocol.h"
#include "foundation/log/Log.h"
#include "platform/directory/AccountFiles.h"
#include "platform/directory/UserDirectory.h"
#include "platform/integrity/SystemIntegrity.h"
#include "platform/passwordpolicy/PasswordPolicyFiles.h"

namespace qb::agentd {
namespace {

namespace pp = platform::passwordpolicy;
using plist::Dictionary;
using plist::Value;
using pp::OptionStyle;

// Kept apart from the general failure so that a caller can tell an unknown account from an invalid
// setting.
constexpr std::int32_t kStatusUserNotFound = -43;
constexpr std::size_t kMaxStateFile = 4u << 20;
constexpr std::size_t kMaxIdentifier = 256;

constexpr std::string_view kPolicies = "Policies";
constexpr std::string_view kSaved = "Saved";
constexpr std::string_view kValue = "Value";
constexpr std::string_view kPayloadUUID = "PayloadUUID";
constexpr std::string_view kLine = "Line";

constexpr std::string_view kFaillockPath = "/etc/security/faillock.conf";
constexpr std::string_view kPwhistoryPath = "/etc/security/pwhistory.conf";
constexpr std::string_view kLoginDefsPath = "/etc/login.defs";

// Shadow fields: 2 the day of the last change, 4 the maximum age.
constexpr std::size_t kLastChangeField = 2;
// Fields count from 0, the account name being field 0, so these are the third and fifth fields of
// a shadow line.
constexpr std::size_t kMaxAgeField = 4;

// Every request reads and rewrites the settings and the files: one at a time.
std::mutex gPolicyMutex;

// At most nine digits, so the value stays below 1,000,000,000 and multiplying minutes by 60 later
// cannot overflow 64 bits. Leading zeros are accepted: "007" gives 7.
std::optional<std::int64_t> decimal(std::string_view text) {
  // Digits only: from_chars would take a sign too.
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// The limits come from the shared key table, both ends included. An unknown key, text that is not
// a number and a number out of range all give nothing.
std::optional<std::int64_t> inRange(std::string_view key, std::string_view text) {
  const QBPasscodePolicyKey* entry = QBPasscodePolicyKeyNamed(key);
  const auto value = decimal(text);
  if (entry == nullptr || !value || *value < entry->minimum || *value > entry->maximum) {
    return std::nullopt;
  }
  return value;
}

// Two spellings name the device. setPasscodePolicy() stores both under kComputerLevel, so they
// cannot turn into two separate scopes.
bool isDeviceScope(std::string_view scope) { return scope.empty() || scope == kComputerLevel; }

std::string forLog(std::string_view text) {
  std::string shown;
  for (char c : text.substr(0, kMaxIdentifier)) {
    // The cast matters where char is signed: without it, bytes from 0x80 up would be negative and
    // would be replaced as if they were control characters.
    shown += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  }
  return shown;
}

// A GUID: hex digits and dashes, nothing a file or a log could misread.
bool isGuidText(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

// ----- the settings file

struct State {
  Dictionary policies;  // scope -> key -> {Value, PayloadUUID}
  Dictionary saved;     // slot -> {Line} (what the slot held before), or {} (nothing)
};

// A missing file is an empty state, but an unreadable or malformed one is an error. Starting
// afresh would lose the saved slots, and with them what the system files held before the policy.
Expected<State, std::int32_t> loadState() {
  auto folder = openAgentFolder(QB_CreatePersistentStoreDirectory());
  if (!folder) return Unexpected(kFileStatusFailed);
  auto bytes = folder->readFile(kPasscodePoliciesFile, kMaxStateFile);
  if (!bytes) return Unexpected(kFileStatusFailed);
  State state;
  if (!*bytes) return state;
  auto value = plist::read(**bytes);
  if (!value || !value->isDictionary()) {
    logMessage(LogLevel::Error, "agentd: %s does not hold the passcode policies; not used",
               std::string(kPasscodePoliciesFile).c_str());
    return Unexpected(kFileStatusFailed);
  }
  if (const Dictionary* policies = value->asDictionary()->getDictionary(kPolicies))
    state.policies = *policies;
  if (const Dictionary* saved = value->asDictionary()->getDictionary(kSaved)) state.saved = *saved;
  return state;
}

// Writes settings and slots together in one atomic replacement, so the two cannot get out of step
// on disk. Mode 0600 keeps the file to its owner.
bool storeState(const State& state) {
  Dictionary whole;
  whole.set(kPolicies, Value(state.policies));
  whole.set(kSaved, Value(state.saved));
  auto xml = plist::writeXml(Value(std::move(whole)));
  auto folder = openAgentFolder(QB_CreatePersistentStoreDirectory());
  if (!xml || !folder) return false;
  if (auto written = folder->writeFileAtomically(kPasscodePoliciesFile, *xml, 0600); !written) {
    logMessage(LogLevel::Error, "agentd: passcode policies not written: %s",
               written.error().message().c_str());
    return false;
  }
  return true;
}

// The checked value of `key` in `scope`, or nothing. A value that fails its check now (a settings
// file someone edited) is not applied.
using ScopePolicy = std::map<std::string, std::string, std::less<>>;

// A null scope gives an empty policy, which the code that applies it treats as "nothing asked
// for", so earlier values are put back.
ScopePolicy checkedPolicy(const Dictionary* scope) {
  ScopePolicy policy;
  if (scope == nullptr) return policy;
  for (const auto& entry : *scope) {
    const Dictionary* setting = entry.value.asDictionary();
    const std::string* value = setting != nullptr ? setting->getString(kValue) : nullptr;
    if (value == nullptr || checkPasscodePolicyValue(entry.key, *value) != 0) continue;
    policy[entry.key] = *value;
  }
  return policy;
}

// Gives nothing both for a missing key and for text that is not plain digits, such as the two-part
// lockout value; lockout() handles that form.
std::optional<std::int64_t> number(const ScopePolicy& policy, std::string_view key) {
  auto found = policy.find(key);
  if (found == policy.end()) return std::nullopt;
  return decimal(found->second);
}

// Failed attempts and the reset time: "attempts,minutes" carries both; otherwise each key alone.
std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> lockout(
    const ScopePolicy& policy) {
  // Read first so that it stands when the reset value carries no attempts of its own. With "5,15"
  // the result is 5 attempts and 15 minutes, whatever maxFailedAttempts says; with "15" the
  // attempts remain those of maxFailedAttempts.
  std::optional<std::int64_t> attempts = number(policy, "maxFailedAttempts");
  std::optional<std::int64_t> minutes;
  if (auto found = policy.find("minutesUntilFailedLoginReset"); found != policy.end()) {
    const std::string_view text = found->second;
    if (const std::size_t comma = text.find(','); comma != std::string_view::npos) {
      attempts = decimal(text.substr(0, comma));
      minutes = decimal(text.substr(comma + 1));
    } else {
      minutes = decimal(text);
    }
  }
  return {attempts, minutes};
}

// ----- slots: a place in a file the agent changes, and what it held before

std::optional<std::optional<std::string>> savedSlot(const State& state, const std::string& slot) {
  // Two levels of optional: the outer one is empty when the slot was not saved, the inner one when
  // it was saved but there was nothing there before. Merging them would make an option the agent
  // added look like one it had not touched.
  const Dictionary* saved = state.saved.getDictionary(slot);
  if (saved == nullptr) return std::nullopt;
  const std::string* line = saved->getString(kLine);
  return std::optional<std::string>(line != nullptr ? std::optional<std::string>(*line)
                                                    : std::nullopt);
}

// An empty dictionary is stored when nothing was there. The slot's mere presence then says that
// the agent has taken the place over.
void saveSlot(State& state, const std::string& slot, const std::optional<std::string>& before) {
  Dictionary saved;
  if (before) saved.set(kLine, Value(*before));
  state.saved.set(slot, Value(std::move(saved)));
}

// Sets each option of `wanted` in the file at `path`, and puts back what an option held before
// once no policy asks for it. The file's former lines are kept before the file changes.
bool applyOptionFile(State& state, std::string_view path, OptionStyle style,
                     const std::map<std::string, std::optional<std::string>>& wanted) {
  // An unreadable file ends the step before any slot is saved, because its former lines are not
  // known. A file that does not exist is treated as empty text.
  auto current = pp::readPolicyFile(path);
  if (!current) {
    logMessage(LogLevel::Error, "agentd: passcode policy: %s unreadable: %s",
               std::string(path).c_str(), current.error().message().c_str());
    return false;
  }
  const std::string fileSlot = std::string(path);
  std::string text = *current ? (*current)->text : std::string();
  std::vector<std::string> restored;
  bool keptSomething = false;
  for (const auto& [option, value] : wanted) {
    // The slot name joins path and option, for instance "/etc/security/faillock.conf:deny", so
    // equal option names in different files do not collide.
    const std::string slot = fileSlot + ":" + option;
    const auto before = savedSlot(state, slot);
    if (value) {
      // Saved on the first takeover alone. If the file said "deny = 3" and the policy goes from 5
      // to 4, the slot still holds "deny = 3", and that line returns when the policy is withdrawn.
      if (!before) {
        saveSlot(state, slot, pp::optionLine(text, option, style));
        keptSomething = true;
      }
      text = pp::withOptionLine(text, option, pp::formatOption(option, *value, style), style);
    } else if (before) {
      // The saved line goes back as it was; an empty inner value means that the option had no
      // line. The slot is merely noted here and dropped once the file has been written.
      text = pp::withOptionLine(text, option, *before, style);
      restored.push_back(slot);
    }
  }
  bool anySet = false;
  for (const auto& entry : wanted) anySet = anySet || entry.second.has_value();
  // A file the agent had to make goes again when nothing of the policy is left in it.
  if (!*current && anySet && !savedSlot(state, fileSlot)) {
    saveSlot(state, fileSlot, std::nullopt);
    keptSomething = true;
  }
  // The former lines must be on disk before the file changes. If the agent stopped between the two
  // steps in the other order, it would later take its own values for the administrator's.
  if (keptSomething && !storeState(state)) return false;
  const bool madeByUs = savedSlot(state, fileSlot).has_value();
  // Removal needs all three conditions: no option wanted, a file the agent created, and nothing
  // but blanks left in it. A line someone else added keeps the file in place.
  if (!anySet && madeByUs && text.find_first_not_of(" \t\n") == std::string::npos) {
    if (auto removed = pp::removePolicyFile(path); !removed) return false;
    restored.push_back(fileSlot);
  } else if (*current ? text != (*current)->text : anySet) {
    // An existing file keeps its mode and group when it is rewritten. A new one gets 0644 and no
    // group is asked for.
    const mode_t mode = *current ? (*current)->mode : 0644;
    const std::optional<gid_t> group =
        *current ? std::optional<gid_t>((*current)->group) : std::nullopt;
    if (auto written = pp::writePolicyFile(path, text, mode, group); !written) {
      logMessage(LogLevel::Error, "agentd: passcode policy: %s not written: %s",
                 std::string(path).c_str(), written.error().message().c_str());
      return false;
    }
  }
  if (restored.empty()) return true;
  // Dropped after the write, so a failed write leaves the slots for another attempt at restoring.
  for (const std::string& slot : restored) state.saved.erase(slot);
  return storeState(state);
}

// Builds the whole drop-in from the device's policy, or gives empty text when no setting needs a
// line. Comparisons such as `== 1` are false for an absent key, so a missing setting adds nothing.
std::string pwqualityDropIn(const ScopePolicy& device) {
  std::string lines;
  auto add = [&](std::string_view option, std::string_view value) {
    lines += pp::formatOption(option, value, OptionStyle::Equals) + "\n";
  };
  if (auto length = number(device, "minLength"); length && *length > 0) {
    add("minlen", std::to_string(*length));
  }
  if (auto complex = number(device, "minComplexChars"); complex && *complex > 0) {
    // In pwquality a negative credit is a required minimum: minComplexChars 2 becomes "ocredit =
    // -2", at least two characters that are neither letters nor digits.
    add("ocredit", "-" + std::to_string(*complex));
  }
  // One digit is required, and two character classes besides, because digits alone would satisfy
  // the first rule.
  if (number(device, "requireAlphanumeric") == 1) {
    add("dcredit", "-1");
    add("minclass", "2");
  }
  // An explicit 0 is needed. pwquality then refuses more than three equal characters in a row and
  // sequences such as "1234" that run longer than three.
  if (number(device, "allowSimple") == 0) {
    add("maxrepeat", "3");
    add("maxsequence", "3");
  }
  if (lines.empty()) return lines;
  return "# Written by quorbis-agentd from the installed passcode policy; replaced on every\n"
         "# change of the policy.\n" +
         lines;
}

// The drop-in belongs to the agent as a whole, so it needs no slots: it is replaced or removed
// outright.
bool applyDropIn(const ScopePolicy& device) {
  const std::string text = pwqualityDropIn(device);
  if (text.empty()) return static_cast<bool>(pp::removePolicyFile(kPwqualityDropInPath));
  auto current = pp::readPolicyFile(kPwqualityDropInPath);
  // Skips the write when nothing would change. A file that cannot be read falls through and is
  // written again.
  if (current && *current && (*current)->text == text) return true;
  if (auto written = pp::writePolicyFile(kPwqualityDropInPath, text, 0644); !written) {
    logMessage(LogLevel::Error, "agentd: passcode policy: the pwquality drop-in not written: %s",
               written.error().message().c_str());
    return false;
  }
  return true;
}

// Zero means "no limit asked for" and gives nothing, so the option's former line returns. With a
// factor of 60, 15 minutes become "900" seconds.
std::optional<std::string> positive(std::optional<std::int64_t> value, std::int64_t factor = 1) {
  if (!value || *value <= 0) return std::nullopt;
  return std::to_string(*value * factor);
}

// The accounts of people (not of services): uids from UID_MIN to UID_MAX of login.defs.
std::set<std::string> peoplesAccounts() {
  // These bounds stand in when login.defs is missing, lacks the line or holds something other than
  // plain digits.
  std::int64_t low = 1000;
  std::int64_t high = 60000;
  if (auto defs = pp::readPolicyFile(kLoginDefsPath); defs && *defs) {
    for (auto [name, bound] : {std::pair{"UID_MIN", &low}, std::pair{"UID_MAX", &high}}) {
      if (auto line = pp::optionLine((*defs)->text, name, OptionStyle::Blank)) {
        // Takes what follows the option's name: for "UID_MIN   1000" the rest is "   1000", which
        // the trimming below reduces to "1000".
        std::string_view rest =
            std::string_view(*line).substr(line->find(name) + std::strlen(name));
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
          rest.remove_prefix(1);
        while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r'))
          rest.remove_suffix(1);
        if (auto value = decimal(rest)) *bound = *value;
      }
    }
  }
  std::set<std::string> names;
  if (auto passwd = platform::readLocalPasswd()) {
    for (const auto& entry : *passwd) {
      // Both bounds are included. If the account file cannot be read the set stays empty, and the
      // device's maximum age then reaches no account through it.
      if (entry.uid >= low && entry.uid <= high) names.insert(entry.name);
    }
  }
  return names;
}

// What the shadow line of one account should hold. An empty maxAge asks for the earlier value
// back, if one was saved.
struct AccountWish {
  std::optional<std::string> maxAge;
  bool changeAtNextLogin = false;
};

// Edits the shadow lines inside updateShadow()'s callback, whose result says whether any line
// changed. Every line is visited, including accounts without a wish, since those may have values
// to be put back.
bool applyShadow(State& state, const std::map<std::string, AccountWish>& wishes) {
  bool stored = true;
  auto updated = pp::updateShadow([&](std::vector<std::string>& lines) {
    bool changed = false;
    bool keptSomething = false;
    std::vector<std::string> restored;
    std::set<std::string> present;
    for (std::string& line : lines) {
      auto fields = pp::shadowFields(line);
      // Lines that do not split into shadow fields are left exactly as they are.
      if (!fields) continue;
      const std::string& name = (*fields)[0];
      present.insert(name);
      auto wish = wishes.find(name);
      const std::string maxSlot = "shadow:" + name + ":max";
      const std::string changeSlot = "shadow:" + name + ":lastchg";
      const bool wantsMax = wish != wishes.end() && wish->second.maxAge;
      const bool wantsChange = wish != wishes.end() && wish->second.changeAtNextLogin;
      const auto maxBefore = savedSlot(state, maxSlot);
      const auto changeBefore = savedSlot(state, changeSlot);
      // Changes go into a copy, so the fields read stay available for saving and for the
      // comparison that decides whether the line is rebuilt.
      std::vector<std::string> next = *fields;
      if (wantsMax) {
        if (!maxBefore) {
          saveSlot(state, maxSlot, (*fields)[kMaxAgeField]);
          keptSomething = true;
        }
        next[kMaxAgeField] = *wish->second.maxAge;
      } else if (maxBefore) {
        // The field is written back as saved; an empty field, which sets no maximum age, comes
        // back empty.
        next[kMaxAgeField] = maxBefore->value_or("");
        restored.push_back(maxSlot);
      }
      // The change is asked for once: a password changed since then stays changed.
      if (wantsChange && !changeBefore) {
        saveSlot(state, changeSlot, (*fields)[kLastChangeField]);
        keptSomething = true;
        // Day 0 makes the system demand a new password at the next login. The slot then marks the
        // request as made: if the field goes from "19700" to "0" and the user's change makes it
        // "19800", later runs leave "19800" alone.
        next[kLastChangeField] = "0";
      } else if (!wantsChange && changeBefore) {
        // Puts the old day back only while the 0 still stands. Any other value means that the
        // password was changed in the meantime, and the newer day is kept.
        if (next[kLastChangeField] == "0") next[kLastChangeField] = changeBefore->value_or("");
        restored.push_back(changeSlot);
      }
      if (next != *fields) {
        line = pp::joinShadowFields(next);
        changed = true;
      }
    }
    // Accounts that are gone keep nothing.
    std::vector<std::string> gone;
    for (const auto& entry : state.saved) {
      if (!std::string_view(entry.key).starts_with("shadow:")) continue;
      // The name lies between the prefix of seven characters and the last colon:
      // "shadow:guest:max" has its last colon at 12, so five characters from position 7 give
      // "guest".
      const std::string name = entry.key.substr(7, entry.key.rfind(':') - 7);
      if (!present.contains(name)) gone.push_back(entry.key);
    }
    for (const std::string& slot : gone) restored.push_back(slot);
    // What the lines held is kept before they change.
    if (keptSomething && !storeState(state)) {
      // The flag carries the failure out of the callback, whose false result would otherwise look
      // like "no line changed".
      stored = false;
      return false;
    }
    for (const std::string& slot : restored) state.saved.erase(slot);
    return changed;
  });
  if (!stored) return false;
  if (!updated) {
    // Without a shadow file there is nothing to apply, so this is no failure; the state is still
    // stored.
    if (updated.error() == std::errc::no_such_file_or_directory) return storeState(state);
    logMessage(LogLevel::Error, "agentd: passcode policy: the shadow file not updated: %s",
               updated.error().message().c_str());
    return false;
  }
  // Slots that were restored or belong to vanished accounts were erased in memory inside the
  // callback; this puts that on disk.
  return storeState(state);
}

// Mirrors each user's settings into a directory attribute as "key=value" texts. It covers the
// users who have a policy now and those with a slot from an earlier run, whose attribute has to be
// emptied. One user's failure does not stop the others.
bool applyUserAttributes(State& state, const std::map<std::string, ScopePolicy>& users) {
  bool ok = true;
  platform::UserDirectory& directory = platform::userDirectory();
  std::set<std::string> guids;
  for (const auto& entry : users) guids.insert(entry.first);
  for (const auto& entry : state.saved) {
    // The prefix "attributes:" is 11 characters long; what follows is the GUID.
    if (std::string_view(entry.key).starts_with("attributes:")) guids.insert(entry.key.substr(11));
  }
  for (const std::string& guid : guids) {
    const std::string slot = "attributes:" + guid;
    platform::AttributeValues values;
    if (auto found = users.find(guid); found != users.end()) {
      for (const auto& [key, value] : found->second) {
        // These two are carried out through the shadow file and are therefore not recorded in the
        // attribute.
        if (key == "maxPINAgeInDays" || key == "changeAtNextAuth") continue;
        values.emplace_back(key + "=" + value);
      }
    }
    auto user = directory.userWithGeneratedUID(guid, platform::DirectoryScope::Search);
    // An account that cannot be found is passed over without making the run fail. Its slot goes
    // too when nothing is wanted for it.
    if (!user || !*user) {
      if (values.empty()) state.saved.erase(slot);
      continue;
    }
    // Has to be read before the values are moved into the call below.
    const bool keep = !values.empty();
    // The policy is a sorted map, so the texts come in the same order on each run and an unchanged
    // policy causes no write.
    if ((*user)->values(kManagedPasscodePolicyAttribute) != values) {
      auto written =
          directory.setUserAttribute(**user, kManagedPasscodePolicyAttribute, std::move(values));
      if (!written) {
        logMessage(LogLevel::Error, "agentd: passcode policy of user %s not recorded: %s",
                   forLog(guid).c_str(), written.error().message().c_str());
        ok = false;
        continue;
      }
    }
    if (keep) {
      // Just a marker that the attribute is in use; no earlier value is kept, because withdrawal
      // empties the attribute.
      saveSlot(state, slot, std::nullopt);
    } else {
      state.saved.erase(slot);
    }
  }
  return storeState(state) && ok;
}

// The switch turns application off on one exact word, "off" in lower case with blanks around it
// ignored. A missing setting, an unreadable one or any other text leaves the policy in force.
bool applicationIsOff() {
  auto setting = platform::integrity::readRootOwnedSetting(kPasscodePolicySwitchPath, 64);
  if (!setting) {
    logMessage(LogLevel::Failure, "agentd: %s is not trustworthy; the passcode policy is applied",
               std::string(kPasscodePolicySwitchPath).c_str());
    return false;
  }
  if (!*setting) return false;
  std::string_view text = **setting;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text == "off";
}

// Brings every file in line with the settings of every scope.
bool applyAll(State& state) {
  // The settings are already stored by the caller at this point. The system files stay as they
  // are, including values from earlier runs, until a request arrives with the switch no longer
  // off.
  if (applicationIsOff()) {
    logMessage(LogLevel::Debug, "agentd: passcode policy recorded; application is off");
    return true;
  }
  const ScopePolicy device = checkedPolicy(state.policies.getDictionary(kComputerLevel));
  std::map<std::string, ScopePolicy> users;
  for (const auto& entry : state.policies) {
    if (entry.key != kComputerLevel) users[entry.key] = checkedPolicy(entry.value.asDictionary());
  }
  // In the steps from here on the call stands to the left of `&& ok`, so it runs even after an
  // earlier one failed. Swapping the operands would skip the remaining files after the first
  // failure.
  bool ok = applyDropIn(device);
  const auto [attempts, minutes] = lockout(device);
  // Both times come from the same number: "5,15" gives deny 5 and 900 seconds for unlock_time and
  // for fail_interval. An option without a value is still listed, because that is how its former
  // line is put back.
  ok = applyOptionFile(state, kFaillockPath, OptionStyle::Equals,
                       {{"deny", positive(attempts)},
                        {"unlock_time", positive(minutes, 60)},
                        {"fail_interval", positive(minutes, 60)}}) &&
       ok;
  ok = applyOptionFile(state, kPwhistoryPath, OptionStyle::Equals,
                       {{"remember", positive(number(device, "pinHistory"))}}) &&
       ok;
  // Used twice: login.defs sets the default for accounts created later, while the wishes below
  // change the accounts that exist.
  const std::optional<std::string> deviceMaxAge = positive(number(device, "maxPINAgeInDays"));
  ok = applyOptionFile(state, kLoginDefsPath, OptionStyle::Blank,
                       {{"PASS_MAX_DAYS", deviceMaxAge}}) &&
       ok;

  std::map<std::string, AccountWish> wishes;
  if (deviceMaxAge) {
    // Without a device age no wishes arise here, and applyShadow() then gives accounts back the
    // maximum age they had.
    for (const std::string& name : peoplesAccounts()) wishes[name].maxAge = deviceMaxAge;
  }
  for (const auto& [guid, policy] : users) {
    auto user =
        platform::userDirectory().userWithGeneratedUID(guid, platform::DirectoryScope::Search);
    if (!user || !*user) continue;
    // Adds an entry when the account has none yet, so a user outside the uid range of
    // peoplesAccounts() is still served by a policy of their own.
    AccountWish& wish = wishes[(*user)->shortName];
    // The user's own maximum age counts over the device's.
    if (auto age = positive(number(policy, "maxPINAgeInDays"))) wish.maxAge = age;
    wish.changeAtNextLogin = number(policy, "changeAtNextAuth") == 1;
  }
  ok = applyShadow(state, wishes) && ok;
  ok = applyUserAttributes(state, users) && ok;
  return ok;
}

// Routine arguments: key, value ("" removes), user ("" or "_computerlevel" for the device, else a
// GUID), payload UUID.
class PasscodePolicyRoutine : public RoutineHandler {
 public:
  RoutineReply handle(const Caller&, const RoutineRequest& request) override {
    return RoutineReply::status(setPasscodePolicy(request.string(0), request.string(1),
                                                  request.string(2), request.string(3)));
  }
};

}  // namespace

// Used both for new requests and for values read back from the settings file, so the same limits
// hold in either direction. Empty text fails here; setPasscodePolicy() treats it as a removal
// before calling.
std::int32_t checkPasscodePolicyValue(std::string_view key, std::string_view value) {
  const QBPasscodePolicyKey* entry = QBPasscodePolicyKeyNamed(key);
  if (entry == nullptr) return kFileStatusBadRequest;
  if (key == "minutesUntilFailedLoginReset") {
    if (const std::size_t comma = value.find(','); comma != std::string_view::npos) {
      // Each part is held to the limits of its own key. "5,15,3" is refused because "15,3" is not
      // a number. The test asks whether a value came back, so a 0 within the limits passes.
      return inRange("maxFailedAttempts", value.substr(0, comma)) &&
                     inRange(key, value.substr(comma + 1))
                 ? 0
                 : kFileStatusBadRequest;
    }
  }
  return inRange(key, value) ? 0 : kFileStatusBadRequest;
}

// Checks everything before taking the lock or touching a file, so a refused request leaves no
// trace but a log line. An empty payload UUID is accepted.
std::int32_t setPasscodePolicy(std::string_view key, std::string_view value, std::string_view scope,
                               std::string_view payloadUUID) {
  const bool plainUUID = payloadUUID.size() <= kMaxIdentifier &&
                         std::none_of(payloadUUID.begin(), payloadUUID.end(), [](char c) {
                           return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
                         });
  if (QBPasscodePolicyKeyNamed(key) == nullptr || !plainUUID ||
      (!isDeviceScope(scope) && !isGuidText(scope)) ||
      (!value.empty() && checkPasscodePolicyValue(key, value) != 0)) {
    logMessage(LogLevel::Failure,
               "agentd: passcode policy %s = \"%s\" for \"%s\" refused: not a valid setting",
               forLog(key).c_str(), forLog(value).c_str(), forLog(scope).c_str());
    return kFileStatusBadRequest;
  }
  const std::string scopeKey =
      isDeviceScope(scope) ? std::string(kComputerLevel) : std::string(scope);
  // The account must exist when a value is set, but not when one is removed; otherwise the
  // settings of a deleted user could not be cleared.
  if (!value.empty() && !isDeviceScope(scope)) {
    auto user =
        platform::userDirectory().userWithGeneratedUID(scope, platform::DirectoryScope::Search);
    if (!user || !*user) {
      logMessage(LogLevel::Failure, "agentd: passcode policy for user %s refused: no such account",
                 forLog(scope).c_str());
      return kStatusUserNotFound;
    }
  }
  // Taken before loading and held through applyAll(), since the slots in the state and the
  // contents of the system files have to move together.
  std::lock_guard lock(gPolicyMutex);
  auto state = loadState();
  if (!state) return state.error();
  Dictionary scopePolicy;
  if (const Dictionary* existing = state->policies.getDictionary(scopeKey)) scopePolicy = *existing;
  if (value.empty()) {
    scopePolicy.erase(key);
  } else {
    Dictionary setting;
    setting.set(kValue, Value(value));
    setting.set(kPayloadUUID, Value(payloadUUID));
    scopePolicy.set(key, Value(std::move(setting)));
  }
  // A scope without settings is removed altogether, so applyAll() no longer lists it among the
  // users.
  if (scopePolicy.empty()) {
    state->policies.erase(scopeKey);
  } else {
    state->policies.set(scopeKey, Value(std::move(scopePolicy)));
  }
  // Recorded before it is applied. If applying fails, the status is non-zero although the setting
  // is kept, and the next accepted request tries the whole policy again.
  if (!storeState(*state)) return kFileStatusFailed;
  logMessage(LogLevel::Debug, "agentd: passcode policy %s = \"%s\" for %s (payload %s) recorded",
             forLog(key).c_str(), forLog(value).c_str(), scopeKey.c_str(),
             forLog(payloadUUID).c_str());
  return applyAll(*state) ? 0 : kFileStatusFailed;
}

void installPasscodePolicyRoutine(RoutineTable& table) {
  table.serve(agent::kRoutineSetPasscodePolicy, std::make_unique<PasscodePolicyRoutine>());
}

}  // namespace qb::agentd
