// The LDAP directory as a source of directory-stored profiles. Which server, where to search and
// which attributes mean what come from one setting file, owned by the super-user and writable by
// nobody else:
//
//   <root>/etc/quorbis/directory-ldap.plist
//     URI                    "ldaps://dir.example:636" or "ldap://..." (required)
//     SearchBase             "dc=example,dc=org" (required)
//     BindDN                 who to bind as; anonymous without it
//     BindPasswordFile       the bind secret, in a file only its owner (the super-user) may read
//     CACertificateFile      the anchors the server's certificate must chain to (else the system's)
//     StartTLS               for ldap:// URIs (default true); may be false only for a loopback host
//     ProfileAttribute       the attribute holding profile values (default "quorbisProfile")
//     UserObjectClass, UserNameAttribute         ("posixAccount", "uid")
//     GroupObjectClass, GroupMemberAttribute     ("posixGroup", "memberUid")
//     ComputerObjectClass, ComputerNameAttribute ("device", "cn")
//     ComputerName           the computer's name in the directory (default: the host name)
//     TimeoutSeconds         for connecting and for each search (default 10)
//
// Without the file there is no LDAP source. The server's certificate is always verified: a
// connection that is not TLS is accepted only to a loopback host, where nothing travels a network.
// The bind secret is read for each connection, wiped after the bind and never logged.
#pragma once

#include <quorbis/foundation/Expected.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::platform::ldap {

inline constexpr std::string_view kLdapSettingsPath = "/etc/quorbis/directory-ldap.plist";

struct LdapSettings {
  std::string uri;
  std::string searchBase;
  std::string bindDN;
  std::string bindPasswordFile;
  std::string caCertificateFile;
  bool startTLS = true;
  std::string profileAttribute = "quorbisProfile";
  std::string userObjectClass = "posixAccount";
  std::string userNameAttribute = "uid";
  std::string groupObjectClass = "posixGroup";
  std::string groupMemberAttribute = "memberUid";
  std::string computerObjectClass = "device";
  std::string computerNameAttribute = "cn";
  std::string computerName;
  int timeoutSeconds = 10;
};

/// The settings under the file-system root: nothing when the file is absent; an error (in plain
/// words) when it is not trustworthy (owner, mode, a link) or does not make sense.
Expected<std::optional<LdapSettings>, std::string> readLdapSettings();

enum class RecordKind : std::uint8_t { User, Group, Computer };

/// One value of the profile attribute of one entry.
struct LdapProfileValue {
  RecordKind kind = RecordKind::User;
  std::string recordName;  ///< the entry's naming value (user name, group name, computer name)
  std::vector<std::uint8_t> value;
};

struct LdapProfiles {
  /// The node the values came from, "/LDAPv3/<host>".
  std::string node;
  std::vector<LdapProfileValue> values;
};

/// The profile values of the user entry named `userName`, of the group entries that list the
/// user as a member, and of the computer's entry. Nothing found is an empty list; an error when
/// the server cannot be reached, refuses the bind or the TLS check, or a search fails.
Expected<LdapProfiles, std::string> searchLdapProfiles(const LdapSettings& settings,
                                                       std::string_view userName);

/// "/LDAPv3/<host>" for a URI.
std::string ldapNodeName(std::string_view uri);

}  // namespace qb::platform::ldap
