#include "BrowserPolicies.h"

#include <quorbis/foundation/RootFolder.h>
#include <quorbis/foundation/Utf8.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "DesktopText.h"
#include "plutil/JsonReader.h"
#include "plutil/JsonWriter.h"

namespace qb::desktop {
namespace {

using files::RootFolder;

constexpr std::string_view kFirefoxFile = "policies.json";
// Beside policies.json while this system's composition is what it holds: without it the file is
// someone else's.
constexpr std::string_view kFirefoxMarker = ".quorbis-policies";
// The machine's own policies.json, kept while the installed profiles' policies are merged into
// it and put back when the last of them goes.
constexpr std::string_view kFirefoxSaved = "policies.json.machine-own";
constexpr std::size_t kMaxPolicyBytes = 16 * 1024 * 1024;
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

// A fingerprint of a file's bytes, to tell whether a file still is the one written: the folder
// is the super-user's, so this guards against edits, not against an adversary.
std::string fingerprint(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = std::to_string(bytes.size()) + ":";
  for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(hash >> shift) & 0xF];
  return out;
}

// What the marker records: the fingerprints of the last two policies.json written (an
// interrupted rewrite leaves either in place) and, while the machine's own file is kept aside,
// that file's. A marker of an older release holds only its first line.
struct Marker {
  std::vector<std::string> written;
  std::string saved;
};

Marker parseMarker(std::string_view text) {
  Marker marker;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (line.rfind("written ", 0) == 0) marker.written.emplace_back(line.substr(8));
    if (line.rfind("saved ", 0) == 0) marker.saved = std::string(line.substr(6));
    start = end + 1;
  }
  return marker;
}

std::string markerText(const Marker& marker) {
  std::string out = "quorbis\n";
  for (const std::string& each : marker.written) out += "written " + each + "\n";
  if (!marker.saved.empty()) out += "saved " + marker.saved + "\n";
  return out;
}

// The machine's own policies.json overlaid by `policies`: each policy of ours replaces the
// machine's of that name whole; everything else in the file stays.
std::string mergeWithMachine(std::string_view own, const plist::Dictionary& policies,
                             plist::Dictionary& merged) {
  auto parsed = plutil::readJson(own, plutil::JsonReadLimits{kMaxPolicyBytes, 64});
  if (!parsed) return parsed.error().description();
  const plist::Dictionary* document = parsed->asDictionary();
  if (document == nullptr) return "it is not a JSON object";
  merged = *document;
  plist::Dictionary composed;
  if (const plist::Value* existing = merged.find("policies")) {
    if (existing->asDictionary() == nullptr) return "its \"policies\" is not a JSON object";
    composed = *existing->asDictionary();
  }
  for (const auto& entry : policies) composed.set(entry.key, entry.value);
  merged.set("policies", plist::Value(std::move(composed)));
  return {};
}

std::string applyFirefox(const plist::Dictionary& policies) {
  auto folder = RootFolder::open(kFirefoxPolicyFolder, !policies.empty());
  if (!folder) {
    if (policies.empty() && folder.error() == std::errc::no_such_file_or_directory) return {};
    return errorText("/" + std::string(kFirefoxPolicyFolder), folder.error());
  }
  const std::string where = folder->path() + "/" + std::string(kFirefoxFile);
  const std::string savedWhere = folder->path() + "/" + std::string(kFirefoxSaved);
  auto marked = folder->readFile(kFirefoxMarker, 4096);
  if (!marked) return errorText(folder->path() + "/" + std::string(kFirefoxMarker), marked.error());
  auto live = folder->readFile(kFirefoxFile, kMaxPolicyBytes);
  if (!live) return errorText(where, live.error());
  auto saved = folder->readFile(kFirefoxSaved, kMaxPolicyBytes);
  if (!saved) return errorText(savedWhere, saved.error());

  bool ours = marked->has_value();
  Marker marker = ours ? parseMarker(**marked) : Marker{};
  if (ours && live->has_value() && !marker.written.empty()) {
    const std::string now = fingerprint(**live);
    const bool written =
        std::find(marker.written.begin(), marker.written.end(), now) != marker.written.end();
    if (written || (saved->has_value() && **saved == **live)) {
      // Ours, or the machine's own still in place after an interrupted first write.
    } else if (!saved->has_value() && !marker.saved.empty() && now == marker.saved) {
      // The machine's own file was put back and the marker not yet removed.
      if (auto removed = folder->removeFile(kFirefoxMarker); !removed) {
        return errorText(folder->path(), removed.error());
      }
      ours = false;
      marker = {};
    } else {
      return where + " was changed since the installed profiles' Firefox policies were written "
                     "to it; it is left as it is (see " + savedWhere + ")";
    }
  }
  if (!ours && saved->has_value() && !(live->has_value() && **live == **saved)) {
    return savedWhere + " holds a copy of the machine's own Firefox policies that " + where +
           " does not match; both are left as they are";
  }

  if (policies.empty()) {
    if (!ours) return {};
    if (saved->has_value()) {
      // The machine's own file comes back byte for byte; the copy goes only once it is back.
      if (auto written = folder->writeFile(kFirefoxFile, **saved, 0644); !written) {
        return errorText(where, written.error());
      }
      if (auto removed = folder->removeFile(kFirefoxSaved); !removed) {
        return errorText(savedWhere, removed.error());
      }
    } else if (auto removed = folder->removeFile(kFirefoxFile); !removed) {
      return errorText(where, removed.error());
    }
    auto removed = folder->removeFile(kFirefoxMarker);
    return removed ? std::string() : errorText(folder->path(), removed.error());
  }

  // The machine's own policies, when there are any: the copy while ours are in place, else the
  // file itself.
  std::optional<std::string> own;
  if (saved->has_value()) {
    own = **saved;
  } else if (!ours && live->has_value()) {
    own = **live;
  }
  plist::Dictionary document{{"policies", policies}};
  if (own) {
    if (std::string why = mergeWithMachine(*own, policies, document); !why.empty()) {
      return (saved->has_value() ? savedWhere : where) +
             " holds the machine's own Firefox policies, which cannot be merged with the "
             "profiles' (" + why + "); they are left as they are";
    }
  }
  std::string json;
  if (std::string failed = jsonOf(plist::Value(std::move(document)), json); !failed.empty()) {
    return "Firefox policies: " + failed;
  }
  // Order matters for an interruption: the copy of the machine's file first, then the marker
  // naming both what is about to be written and what it replaces, then the file.
  if (own && !saved->has_value()) {
    if (auto written = folder->writeFile(kFirefoxSaved, *own, 0600); !written) {
      return errorText(savedWhere, written.error());
    }
  }
  if (live->has_value() && ours && !marker.written.empty()) {
    marker.written = {fingerprint(**live)};
  } else {
    marker.written.clear();
  }
  marker.written.push_back(fingerprint(json));
  marker.saved = own ? fingerprint(*own) : std::string();
  if (auto written = folder->writeFile(kFirefoxMarker, markerText(marker), 0644); !written) {
    return errorText(folder->path(), written.error());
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
