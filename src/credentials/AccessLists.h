// The access lists of keys imported from profiles: which programs may use a key without asking,
// and which may change the list.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/keychain/KeychainAccess.h"

namespace qb::credentials {

using qb::platform::keychain::AccessObject;
using qb::platform::keychain::TrustedApplication;

/// The library's own application group.
inline constexpr std::string_view kQuorbisApplicationGroup = "Quorbis";
inline constexpr std::string_view kAccessTitle = "Quorbis";

/// The programs and groups the lists name, from the keychain settings file (see README), each
/// with its built-in default.
struct AccessProgramSettings {
  std::vector<std::string> profilePrograms;
  std::string dot1XBundle;
  std::string dot1XClientResource;
  std::vector<std::string> dot1XPrograms;
  std::string wirelessGroup;
  std::vector<std::string> vpnPrograms;  ///< nine; the eighth is the VPN helper
  std::string vpnHelper;
  std::string networkAuthenticationGroup;

  static AccessProgramSettings current();
};

/// The trusted applications for the access bits (0 reads as 1 | 2 | 4). Entries that cannot be
/// made are logged and left out.
std::optional<std::vector<TrustedApplication>> AccessPathsFromBitMap(std::uint32_t bits);
/// The applications that may change the access list: the "Quorbis" group, and the VPN helper
/// for bits 0 or with bit 2.
std::vector<TrustedApplication> AccessPathsForChangeACL(std::uint32_t bits);
/// The 802.1X client, found as a resource of its controller's bundle folder.
std::optional<TrustedApplication> create_trusted_app_from_bundle_resource();
/// The access object of an import: decrypt without the prompt bit for the bits' applications,
/// change-access for the change list then the entry's own applications.
std::optional<AccessObject> SetImportKeychainAccessList(std::uint32_t bits);

}  // namespace qb::credentials
