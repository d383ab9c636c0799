/*
 * Turns managed desktop settings into text, from two independent sides. One side takes a payload
 * dictionary already in memory and, by its "PayloadType", builds printable lines about dconf keys
 * with their locks, or about browser policy names. The other side looks at the disk under the
 * file-system root and collects the paths of dconf databases and browser policy files, going
 * through one directory-scanning helper with a name filter for each folder. The two share no state
 * and need no order of calls.
 */
#include "DesktopSettings.h"

#include <quorbis/foundation/FileSystemRoot.h>

#include <algorithm>
#include <filesystem>

#include "Printable.h"
#include "common/PlistText.h"

namespace qb::profiles {
namespace {

namespace fs = std::filesystem;

// Keys are joined with ", " in the dictionary's own order, so Homepage and Proxy give "Homepage,
// Proxy". An empty dictionary gives "(none)", which keeps the caller's line from ending in a bare
// colon.
std::string joinedKeys(const plist::Dictionary& dictionary) {
  std::string out;
  for (const auto& entry : dictionary) out += (out.empty() ? "" : ", ") + printable(entry.key);
  return out.empty() ? "(none)" : out;
}

// Regular files (not links) of `folder` under the root whose names `keep` accepts, sorted.
template <class Keep>
std::vector<std::string> filesIn(const std::string& root, const std::string& folder, Keep keep) {
  std::vector<std::string> out;
  std::error_code error;
  // With the error code passed in, a folder that is absent or can't be opened yields an empty
  // range, so a browser that isn't installed simply adds no files.
  for (const auto& entry : fs::directory_iterator(root + folder, error)) {
    const std::string name = entry.path().filename().string();
    // The link test is needed beside the first one because is_regular_file follows links and would
    // accept a link to a regular file.
    if (entry.is_regular_file(error) && !entry.is_symlink(error) && keep(name)) {
      // The stored path starts at `folder`, without `root`, so results read the same in a sandbox
      // as on the real system.
      out.push_back(folder + "/" + name);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<std::string> describeDesktopPayload(const plist::Dictionary& payload) {
  std::vector<std::string> lines;
  const std::string* type = payload.getString("PayloadType");
  if (type == nullptr) return lines;
  if (*type == "org.quorbis.dconf") {
    const plist::Value* mandatory = payload.find("Mandatory");
    // A "Mandatory" that is missing or not a boolean counts as false, and the payload is then
    // described as defaults.
    const bool allLocked =
        mandatory != nullptr && mandatory->asBoolean() && *mandatory->asBoolean();
    std::vector<std::string> locked;
    if (const plist::Array* locks = payload.getArray("Locks")) {
      for (const plist::Value& each : *locks) {
        if (each.asString() != nullptr) locked.push_back(*each.asString());
      }
    }
    lines.push_back(std::string("dconf settings, ") + (allLocked ? "mandatory" : "defaults"));
    if (const plist::Dictionary* settings = payload.getDictionary("Settings")) {
      for (const auto& entry : *settings) {
        const bool isLocked =
            allLocked || std::find(locked.begin(), locked.end(), entry.key) != locked.end();
        const std::string value =
            entry.value.asString() ? *entry.value.asString() : std::string("(not GVariant text)");
        lines.push_back(printable(entry.key) + " = " + printable(value) +
                        (isLocked ? " (locked)" : ""));
        // Each key shown with a value leaves `locked`, so what remains are locks without a
        // setting. With Locks /a and /b and Settings holding just /a = 1, the loop prints "/a = 1
        // (locked)" and the line after it adds "/b (locked)".
        locked.erase(std::remove(locked.begin(), locked.end(), entry.key), locked.end());
      }
    }
    for (const std::string& key : locked) lines.push_back(printable(key) + " (locked)");
  } else if (*type == "org.quorbis.browser-policy") {
    lines.push_back("browser policies");
    if (const plist::Dictionary* firefox = payload.getDictionary("Firefox")) {
      lines.push_back("Firefox policies: " + joinedKeys(*firefox));
    }
    if (const plist::Dictionary* chromium = payload.getDictionary("Chromium")) {
      lines.push_back("Chromium and Chrome policies: " + joinedKeys(*chromium));
    }
  }
  return lines;
}

std::vector<std::string> desktopSettingsInForce() {
  std::string root = QBCopyFileSystemRoot();
  // The folders below begin with a slash, so a root of "/" is emptied to avoid paths such as
  // "//etc/dconf/db".
  if (root == "/") root.clear();
  std::vector<std::string> out = filesIn(root, "/etc/dconf/db", [](const std::string& name) {
    return name == "quorbis" || name.rfind("quorbis-user-", 0) == 0;
  });
  std::error_code error;
  // A policies.json counts only while the marker file stands beside it; without the marker it is
  // taken as somebody else's and left out.
  if (fs::exists(root + "/etc/firefox/policies/.quorbis-policies", error)) {
    for (std::string& file : filesIn(root, "/etc/firefox/policies", [](const std::string& name) {
           return name == "policies.json";
         })) {
      out.push_back(std::move(file));
    }
  }
  for (const char* folder :
       {"/etc/chromium/policies/managed", "/etc/opt/chrome/policies/managed"}) {
    for (std::string& file : filesIn(root, folder, [](const std::string& name) {
           // The prefix has 8 characters and the suffix 5, so a size above 13 demands at least one
           // character between them: "quorbis-a.json" (14) passes, "quorbis-.json" (13) does not.
           return name.rfind("quorbis-", 0) == 0 && name.size() > 13 &&
                  name.compare(name.size() - 5, 5, ".json") == 0;
         })) {
      out.push_back(std::move(file));
    }
  }
  // Sorting happens per folder, so the whole list keeps the order dconf, Firefox, Chromium,
  // Chrome.
  return out;
}

}  // namespace qb::profiles
