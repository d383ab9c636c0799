#include "BrowserPolicies.h"

#include <quorbis/foundation/RootFolder.h>
#include <quorbis/foundation/Utf8.h>

#include <algorithm>
#include <map>
#include <set>

#include "DesktopText.h"
#include "plutil/JsonWriter.h"

namespace qb::desktop {
namespace {

using files::RootFolder;

constexpr std::string_view kFirefoxFile = "policies.json";
// Beside policies.json while this system's composition is what it holds: without it the file is
// someone else's.
constexpr std::string_view kFirefoxMarker = ".quorbis-policies";
constexpr std::string_view kSharePrefix = "quorbis-";
constexpr std::string_view kShareSuffix = ".json";

bool isPolicyName(std::string_view name) {
  return !name.empty() && name.size() <= 128 && std::all_of(name.begin(), name.end(), isNameChar);
}

std::string clip(std::string_view text) { return clipped(text, 120); }

// A key that could only be meant to break out of its JSON object.
const std::string* badKey(const plist::Value& value) {
  if (const plist::Dictionary* dict = value.asDictionary()) {
    for (const auto& entry : *dict) {
      const bool bad = std::any_of(entry.key.begin(), entry.key.end(), [](char c) {
        return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
      });
      if (bad) return &entry.key;
      if (const std::string* inner = badKey(entry.value)) return inner;
    }
  } else if (const plist::Array* array = value.asArray()) {
    for (const plist::Value& each : *array) {
      if (const std::string* inner = badKey(each)) return inner;
    }
  }
  return nullptr;
}

void compose(std::map<std::string, std::pair<std::size_t, plist::Value>>& winners,
             const plist::Dictionary& policies, std::size_t profile) {
  for (const auto& entry : policies) winners[entry.key] = {profile, entry.value};
}

std::string shareName(std::string_view identifier) {
  return std::string(kSharePrefix) + fileNamePart(identifier) + std::string(kShareSuffix);
}

std::string jsonOf(const plist::Value& value, std::string& out) {
  auto json = plutil::writeJson(value);
  if (!json) return json.error().description();
  out = std::move(*json);
  return {};
}

std::string applyFirefox(const plist::Dictionary& policies) {
  auto folder = RootFolder::open(kFirefoxPolicyFolder, !policies.empty());
  if (!folder) {
    if (policies.empty() && folder.error() == std::errc::no_such_file_or_directory) return {};
    return errorText("/" + std::string(kFirefoxPolicyFolder), folder.error());
  }
  const std::string where = folder->path() + "/" + std::string(kFirefoxFile);
  auto marked = folder->readFile(kFirefoxMarker, 4096);
  if (!marked) return errorText(folder->path() + "/" + std::string(kFirefoxMarker), marked.error());
  const bool ours = marked->has_value();
  if (policies.empty()) {
    if (!ours) return {};
    if (auto removed = folder->removeFile(kFirefoxFile); !removed) {
      return errorText(where, removed.error());
    }
    auto removed = folder->removeFile(kFirefoxMarker);
    return removed ? std::string() : errorText(folder->path(), removed.error());
  }
  if (!ours) {
    auto existing = folder->readFile(kFirefoxFile, 16 * 1024 * 1024);
    if (!existing) return errorText(where, existing.error());
    if (existing->has_value()) {
      return where + " holds the machine's own Firefox policies, which are left as they are";
    }
    // The marker goes first: a policies.json of ours is never left without it.
    if (auto written = folder->writeFile(kFirefoxMarker, std::string_view("quorbis\n"), 0644);
        !written) {
      return errorText(folder->path(), written.error());
    }
  }
  std::string json;
  if (std::string failed = jsonOf(plist::Value(plist::Dictionary{{"policies", policies}}), json);
      !failed.empty()) {
    return "Firefox policies: " + failed;
  }
  auto written = folder->writeFile(kFirefoxFile, json, 0644);
  return written ? std::string() : errorText(where, written.error());
}

std::string applyManagedFolder(std::string_view relative,
                               const std::vector<BrowserPolicyFiles::Share>& shares) {
  auto folder = RootFolder::open(relative, !shares.empty());
  if (!folder) {
    if (shares.empty() && folder.error() == std::errc::no_such_file_or_directory) return {};
    return errorText("/" + std::string(relative), folder.error());
  }
  std::set<std::string> keep;
  for (const BrowserPolicyFiles::Share& share : shares) {
    std::string json;
    if (std::string failed = jsonOf(plist::Value(share.policies), json); !failed.empty()) {
      return share.name + ": " + failed;
    }
    if (auto written = folder->writeFile(share.name, json, 0644); !written) {
      return errorText(folder->path() + "/" + share.name, written.error());
    }
    keep.insert(share.name);
  }
  auto names = folder->regularFiles();
  if (!names) return errorText(folder->path(), names.error());
  for (const std::string& name : *names) {
    const bool mine =
        name.size() > kSharePrefix.size() + kShareSuffix.size() &&
        name.rfind(kSharePrefix, 0) == 0 &&
        name.compare(name.size() - kShareSuffix.size(), kShareSuffix.size(), kShareSuffix) == 0;
    if (!mine || keep.count(name) != 0) continue;
    if (auto removed = folder->removeFile(name); !removed) {
      return errorText(folder->path() + "/" + name, removed.error());
    }
  }
  return {};
}

}  // namespace

std::string checkBrowserPayload(const plist::Dictionary& payload) {
  const plist::Value* firefox = payload.find("Firefox");
  const plist::Value* chromium = payload.find("Chromium");
  if (firefox == nullptr && chromium == nullptr) return "has neither \"Firefox\" nor \"Chromium\"";
  for (const auto& [label, value] :
       {std::pair{"Firefox", firefox}, std::pair{"Chromium", chromium}}) {
    if (value == nullptr) continue;
    const plist::Dictionary* policies = value->asDictionary();
    if (policies == nullptr) return std::string("has \"") + label + "\" that is not a dictionary";
    for (const auto& entry : *policies) {
      if (!isPolicyName(entry.key)) {
        return std::string("sets the ") + label + " policy \"" + clip(entry.key) +
               "\", which is not a policy name";
      }
      if (const std::string* key = badKey(entry.value)) {
        return std::string("sets the ") + label + " policy \"" + entry.key + "\" with the key \"" +
               clip(*key) + "\", which holds a quote, a backslash or a control character";
      }
      auto json = plutil::writeJson(entry.value);
      if (!json) {
        return std::string("sets the ") + label + " policy \"" + entry.key +
               "\" to a value without a JSON form (" + json.error().description() + ")";
      }
    }
  }
  return {};
}

BrowserPolicyFiles composeBrowserPolicies(const std::vector<ProfileShare>& profiles) {
  std::map<std::string, std::pair<std::size_t, plist::Value>> firefox, chromium;
  for (std::size_t index = 0; index < profiles.size(); ++index) {
    for (const plist::Dictionary& payload : profiles[index].payloads) {
      if (!checkBrowserPayload(payload).empty()) continue;
      if (const plist::Dictionary* policies = payload.getDictionary("Firefox")) {
        compose(firefox, *policies, index);
      }
      if (const plist::Dictionary* policies = payload.getDictionary("Chromium")) {
        compose(chromium, *policies, index);
      }
    }
  }
  BrowserPolicyFiles out;
  for (auto& [name, winner] : firefox) out.firefox.set(name, std::move(winner.second));
  std::set<std::string> used;
  for (std::size_t index = 0; index < profiles.size(); ++index) {
    BrowserPolicyFiles::Share share{shareName(profiles[index].identifier), {}};
    // Identifiers that differ only in characters a file name cannot hold still get a file each.
    if (!used.insert(share.name).second) {
      share.name.insert(share.name.size() - kShareSuffix.size(), "-" + std::to_string(index));
      used.insert(share.name);
    }
    for (const auto& [name, winner] : chromium) {
      if (winner.first == index) share.policies.set(name, winner.second);
    }
    if (!share.policies.empty()) out.chromium.push_back(std::move(share));
  }
  return out;
}

std::string applyBrowserPolicies(const BrowserPolicyFiles& files) {
  if (std::string failed = applyFirefox(files.firefox); !failed.empty()) return failed;
  for (std::string_view folder : {kChromiumPolicyFolder, kChromePolicyFolder}) {
    if (std::string failed = applyManagedFolder(folder, files.chromium); !failed.empty()) {
      return failed;
    }
  }
  return {};
}

}  // namespace qb::desktop
