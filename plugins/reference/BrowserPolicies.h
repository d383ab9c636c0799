// Managed browser policies: the payload's checks, what the installed profiles compose to, and the
// policy files the browsers read.
//
// The payload ("org.quorbis.browser-policy"):
//   "Firefox":  dictionary of Firefox enterprise policies (policy name -> JSON-compatible value)
//   "Chromium": dictionary of Chromium policies, in force for Chromium and for Chrome
//
// Firefox reads one file, so the device's Firefox policies compose into
// etc/firefox/policies/policies.json ({"policies": {...}}), over the machine's own policies when
// it had that file already. Chromium and Chrome merge every file
// of their managed folders, so each installed profile gets a file of its own there,
// "quorbis-<identifier>.json", holding the policies it wins. Either way a policy set by two
// profiles takes the value of the profile installed last (a value is replaced whole), as managed
// preferences do. Browsers read machine-wide policies only: the payload is a device payload.
#pragma once

#include <quorbis/foundation/PlistValue.h>

#include <string>
#include <string_view>
#include <vector>

#include "DconfSettings.h"

namespace qb::desktop {

inline constexpr std::string_view kBrowserPolicyPayloadType = "org.quorbis.browser-policy";
inline constexpr std::string_view kFirefoxPolicyFolder = "etc/firefox/policies";
inline constexpr std::string_view kChromiumPolicyFolder = "etc/chromium/policies/managed";
inline constexpr std::string_view kChromePolicyFolder = "etc/opt/chrome/policies/managed";

/// Empty when the payload is sound, else what is wrong, naming the policy and where in it.
/// Values must have a JSON form: no data, dates or non-finite reals; policy names are letters,
/// digits, "_", "-" and "."; no key anywhere holds a quote, a backslash or a control character.
std::string checkBrowserPayload(const plist::Dictionary& payload);

/// The policy files `profiles` (oldest installation first) compose to.
struct BrowserPolicyFiles {
  plist::Dictionary firefox;  ///< the "policies" object; empty: no file
  struct Share {
    std::string name;  ///< "quorbis-<identifier>.json"
    plist::Dictionary policies;
  };
  std::vector<Share> chromium;  ///< one per profile that wins at least one policy
};
BrowserPolicyFiles composeBrowserPolicies(const std::vector<ProfileShare>& profiles);

/// Writes the files under the file-system root and removes those of ours no profile holds any
/// more. A policies.json this system did not write is kept aside as "policies.json.machine-own"
/// and merged (the profiles' policies win, each whole), and it comes back byte for byte when the
/// last Firefox policy goes; one that cannot be merged, or that changed since it was written, is
/// left as it is and refused. Empty on success, else what failed.
std::string applyBrowserPolicies(const BrowserPolicyFiles& files);

}  // namespace qb::desktop
