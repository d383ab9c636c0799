/*
 * Decides which programs may use a keychain item that a profile imports, and builds the access
 * object that says so. A bit mask selects groups of programs, whose paths come from the keychain
 * settings or from built-in defaults. AccessPathsFromBitMap builds the list for decrypting and
 * AccessPathsForChangeACL the shorter one for changing the access list;
 * SetImportKeychainAccessList puts both into one object. A program that cannot be made into an
 * entry is left out and the rest of the list still stands, so a result may be shorter than the
 * settings suggest.
 */
#include "credentials/AccessLists.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <quorbis/profile/QBProfile.h>

#include "foundation/log/Log.h"
#include "platform/keychain/KeychainSettings.h"

namespace qb::credentials {

namespace keychain = qb::platform::keychain;

namespace {

constexpr std::string_view kAccountsRequirement =
    "entitlement[\"com.zorvane.private.accounts.allaccounts\"] exists";

// The fallback applies only when the key gives no array. An array that is present but empty yields
// an empty list, so settings can switch off a default group of programs; items that are not
// strings are dropped.
std::vector<std::string> stringsOr(const plist::Dictionary* settings, std::string_view key,
                                   std::vector<std::string> fallback) {
  const plist::Array* list = settings != nullptr ? settings->getArray(key) : nullptr;
  if (list == nullptr) return fallback;
  std::vector<std::string> out;
  for (const plist::Value& item : *list) {
    if (item.asString() != nullptr) out.push_back(*item.asString());
  }
  return out;
}

// An empty string in the settings is a value like any other and does not bring the fallback back.
std::string stringOr(const plist::Dictionary* settings, std::string_view key,
                     std::string fallback) {
  const std::string* value = settings != nullptr ? settings->getString(key) : nullptr;
  return value != nullptr ? *value : fallback;
}

// An entry that could be made joins the list; one that could not is logged and left out.
void append(std::vector<TrustedApplication>& list, keychain::Result<TrustedApplication> app) {
  if (!app) {
    logMessage(LogLevel::Failure, "SetImportKeychainAccessList unable to make a trusted app: %s",
               app.error().message.c_str());
    return;
  }
  list.push_back(std::move(*app));
}

void appendPath(std::vector<TrustedApplication>& list, const std::optional<std::string>& path) {
  append(list, keychain::trustedApplicationFromPath(path));
}

void appendGroup(std::vector<TrustedApplication>& list, std::string_view group) {
  append(list, keychain::trustedApplicationFromGroup(group));
}

}  // namespace

// Each key falls back on its own, so a settings file may override a single program and keep the
// other defaults. Without the file or its AccessPrograms dictionary, every field gets its default.
AccessProgramSettings AccessProgramSettings::current() {
  const std::optional<plist::Dictionary> file = keychain::keychainSettings();
  // Points into `file`, which therefore has to live until the last field is read.
  const plist::Dictionary* settings = file ? file->getDictionary("AccessPrograms") : nullptr;
  AccessProgramSettings out;
  out.profilePrograms = stringsOr(settings, "ProfilePrograms",
                                  {"/usr/bin/quorbis-profiles",
                                   "/usr/libexec/quorbis/quorbis-mdm-client"});
  out.dot1XBundle = stringOr(settings, "Dot1XBundle", "/usr/sbin");
  out.dot1XClientResource = stringOr(settings, "Dot1XClientResource", "wpa_supplicant");
  out.dot1XPrograms = stringsOr(settings, "Dot1XPrograms", {"/usr/bin/nm-applet"});
  out.wirelessGroup = stringOr(settings, "WirelessGroup", "NetworkManager");
  // Must be set before vpnPrograms, whose default list includes it. With VPNHelper set to
  // "/opt/helper" and no VPNPrograms, the eighth default entry is "/opt/helper"; a VPNPrograms
  // array of its own has to name the helper itself.
  out.vpnHelper = stringOr(settings, "VPNHelper",
                           "/usr/libexec/nm-openvpn-service-openvpn-helper");
  out.vpnPrograms = stringsOr(settings, "VPNPrograms",
                              {"/usr/sbin/NetworkManager", "/usr/libexec/nm-dispatcher",
                               "/usr/bin/nm-connection-editor", "/usr/libexec/ipsec/charon",
                               "/usr/sbin/pppd", "/usr/libexec/nm-openvpn-service",
                               "/usr/sbin/openvpn", out.vpnHelper,
                               "/usr/libexec/nm-strongswan-service"});
  out.networkAuthenticationGroup =
      stringOr(settings, "NetworkAuthenticationGroup", "NetworkAuthentication");
  return out;
}

// Joins bundle and resource, by default to "/usr/sbin/wpa_supplicant", and makes the entry from
// the path with symbolic links resolved. A program that is not installed gives nothing without a
// log line, because realpath fails on it; only a failure to make the entry is logged.
std::optional<TrustedApplication> create_trusted_app_from_bundle_resource() {
  const AccessProgramSettings settings = AccessProgramSettings::current();
  const std::string location = settings.dot1XBundle + "/" + settings.dot1XClientResource;
  char path[PATH_MAX];
  if (::realpath(location.c_str(), path) == nullptr || std::strlen(path) > 1024) return std::nullopt;
  auto app = keychain::trustedApplicationFromPath(std::string(path));
  if (!app) {
    logMessage(LogLevel::Failure,
               "create_trusted_app_from_bundle_resource unable to make a trusted app for %s: %s",
               path, app.error().message.c_str());
    return std::nullopt;
  }
  return std::move(*app);
}

// Bit 1 selects the profile programs, 2 the VPN programs, 4 the 802.1X programs and 32 the
// accounts clients. Zero counts as 7, the first three groups without the accounts clients. For
// example, 6 gives the 802.1X programs followed by the VPN ones, and 33 the profile programs
// followed by the accounts clients. Other bits add nothing.
std::optional<std::vector<TrustedApplication>> AccessPathsFromBitMap(std::uint32_t bits) {
  std::vector<TrustedApplication> list;
  const std::uint32_t effective = bits == 0 ? 7 : bits;
  const AccessProgramSettings settings = AccessProgramSettings::current();
  // Made from no path and added whatever the bits are, so even a mask that selects no group asks
  // for this entry.
  appendPath(list, std::nullopt);
  if (bits == 0 || (bits & 1) != 0) {
    logMessage(LogLevel::Debug, "SetImportKeychainAccessList uses profile apps");
    for (const std::string& path : settings.profilePrograms) appendPath(list, path);
    appendGroup(list, kQuorbisApplicationGroup);
  }
  if ((effective & 4) != 0) {
    logMessage(LogLevel::Debug, "SetImportKeychainAccessList uses 8021X apps");
    // The function logs its own failure to make an entry, so a missing client is simply passed
    // over here.
    if (auto client = create_trusted_app_from_bundle_resource()) list.push_back(std::move(*client));
    for (const std::string& path : settings.dot1XPrograms) appendPath(list, path);
    appendGroup(list, settings.wirelessGroup);
  }
  if ((effective & 2) != 0) {
    logMessage(LogLevel::Debug, "SetImportKeychainAccessList uses VPN apps");
    for (const std::string& path : settings.vpnPrograms) appendPath(list, path);
    appendGroup(list, settings.networkAuthenticationGroup);
  }
  if ((effective & 32) != 0) {
    // These clients are recognized by an entitlement they carry, not by a path or group as in the
    // branches above.
    auto app = keychain::trustedApplicationFromRequirement(kAccountsRequirement, "Accounts Clients");
    if (!app) {
      logMessage(LogLevel::Failure, "SetImportKeychainAccessList requirement failed: %s",
                 app.error().message.c_str());
      // The entries gathered so far are still returned; only the accounts clients are missing.
      return list;
    }
    list.push_back(std::move(*app));
  }
  return list;
}

// The application group is asked for with every mask, the VPN helper only for zero or bit 2: a
// mask of 4 gives the group alone, 0 or 6 the group and the helper. The other VPN programs may
// decrypt but are not added here.
std::vector<TrustedApplication> AccessPathsForChangeACL(std::uint32_t bits) {
  std::vector<TrustedApplication> list;
  appendGroup(list, kQuorbisApplicationGroup);
  if (bits == 0 || (bits & 2) != 0) {
    auto helper = keychain::trustedApplicationFromPath(AccessProgramSettings::current().vpnHelper);
    if (helper) {
      list.push_back(std::move(*helper));
    } else {
      logMessage(LogLevel::Failure, "AccessPathsForChangeACL unable to add the VPN helper: %s",
                 helper.error().message.c_str());
    }
  }
  return list;
}

// Creates the object with the decrypting programs, then adjusts the first entry for decryption and
// the first for changing the access list. Where the object has no entry of a kind, that step is
// skipped and the object is returned all the same.
std::optional<AccessObject> SetImportKeychainAccessList(std::uint32_t bits) {
  logMessage(LogLevel::Debug, "SetImportKeychainAccessList");
  std::vector<TrustedApplication> apps = AccessPathsFromBitMap(bits).value_or(
      std::vector<TrustedApplication>{});
  AccessObject access = AccessObject::create(std::string(kAccessTitle), apps);
  const auto decrypt = access.entriesFor(keychain::kAuthorizationDecrypt);
  if (!decrypt.empty()) {
    keychain::AclEntry& entry = *decrypt.front();
    entry.applications = apps;
    // Clears only the passphrase requirement and keeps the other prompt bits. The cast is needed
    // because the bit operations widen the value to int.
    entry.promptSelector =
        static_cast<std::uint16_t>(entry.promptSelector & ~keychain::kPromptRequirePassphrase);
  }
  const std::vector<TrustedApplication> changeApps = AccessPathsForChangeACL(bits);
  // With nothing to add, the entry for changing the access list keeps the programs it was created
  // with.
  if (!changeApps.empty()) {
    const auto change = access.entriesFor(keychain::kAuthorizationChangeAcl);
    if (!change.empty()) {
      keychain::AclEntry& entry = *change.front();
      // The added programs come first and those already in the entry follow, so none is lost;
      // duplicates are not removed. An entry without a list ends up with the added programs alone.
      std::vector<TrustedApplication> combined = changeApps;
      if (entry.applications) {
        combined.insert(combined.end(), entry.applications->begin(), entry.applications->end());
      }
      entry.applications = std::move(combined);
    }
  }
  return access;
}

}  // namespace qb::credentials

// The payload serves only the log line, and null is accepted. The result depends on the profile's
// own access flags, so all payloads of one profile get the same selection, and flags of zero
// select the three default groups.
std::vector<QBTrustedApplication> QBProfile::getTrustedAppsForPayloadKeychainItem(
    const qb::plist::Dictionary* payload) const {
  using namespace qb;
  const std::string* uuid = payload != nullptr ? payload->getString("PayloadUUID") : nullptr;
  logMessage(LogLevel::Debug, "getTrustedAppsForPayloadKeychainItem for payload =%s",
             uuid != nullptr ? uuid->c_str() : "(none)");
  return credentials::AccessPathsFromBitMap(accessBitFlagsForProfile())
      .value_or(std::vector<QBTrustedApplication>{});
}
