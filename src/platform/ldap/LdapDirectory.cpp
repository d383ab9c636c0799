/*
 * Turns one settings file into a bound LDAP connection and collects the profile values stored on a
 * user's, their groups' and the computer's entries. readLdapSettings validates the file and fills
 * in defaults; searchLdapProfiles takes the resulting settings, connects once and runs its
 * searches over that connection, appending to one list. Both the settings and the bind secret pass
 * through readOwnedFile, which checks ownership and mode before reading. Attribute and class names
 * are checked when the settings are read, while user and computer names are escaped when a filter
 * is built, so settings filled in any other way skip the first check. Failures travel up as plain
 * text, and an LDAP handle is released when its UniqueLdap goes out of scope.
 */
#include "platform/ldap/LdapDirectory.h"

#include <quorbis/foundation/PlistCodec.h>

#include <fcntl.h>
#include <lber.h>
#include <ldap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/base/FileSystemRoot.h"
#include "platform/base/UniqueFd.h"

namespace qb::platform::ldap {

namespace {

constexpr std::size_t kMaxSettingsBytes = 64 * 1024;
constexpr std::size_t kMaxSecretBytes = 4096;
// Entries per search and values per attribute worth reading; a directory offering more is not
// describing one user's profiles.
constexpr int kMaxEntries = 256;

// Reads errno at the time of the call, so it must follow the failed system call directly.
std::string errnoText(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Reads a file the super-user (or, in a sandbox, the process's own user) owns, that nobody else
// can write, and with `privateToOwner` that nobody else can read either.
Expected<std::optional<std::vector<std::uint8_t>>, std::string> readOwnedFile(
    const std::string& path, std::size_t maxBytes, bool privateToOwner) {
  // O_NOFOLLOW refuses a link as the last path component, and O_NONBLOCK keeps a FIFO at the path
  // from blocking the open. The checks below use this descriptor rather than the path, so they
  // hold for the very file that is read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    // Only a missing file gives the empty optional. Any other failure is an error, so an
    // unreadable file is not taken for an absent one.
    if (errno == ENOENT) return std::optional<std::vector<std::uint8_t>>();
    return Unexpected(errnoText(path));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Unexpected(errnoText(path));
  // Mode 0644 passes for the settings file, where only group and other write bits are refused. It
  // fails for the secret, where any group or other bit is refused, as in 0640.
  const mode_t forbidden = privateToOwner ? (S_IRWXG | S_IRWXO) : (S_IWGRP | S_IWOTH);
  if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) ||
      (st.st_mode & forbidden) != 0) {
    return Unexpected(path + (privateToOwner ? ": must be a file only its owner, the super-user, "
                                               "can read or write"
                                             : ": must be a file of the super-user's that nobody "
                                               "else can write"));
  }
  if (static_cast<std::size_t>(st.st_size) > maxBytes) return Unexpected(path + ": too large");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  // A read may return fewer bytes than asked for or be interrupted, so the loop goes on until the
  // size seen by fstat is reached. If the file shrank meanwhile, the zero read ends the loop and
  // the buffer is cut to what arrived.
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(errnoText(path));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

// Attribute and class names go into search filters: only what LDAP allows as a descriptor.
bool isDescriptor(std::string_view name) {
  // These names enter filters unescaped, so nothing that could close or extend a filter term may
  // pass: a letter first, then letters, digits and hyphens, 64 characters at most.
  if (name.empty() || name.size() > 64) return false;
  if (!std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

bool isLoopbackUri(std::string_view uri) {
  std::string_view rest =
      uri.substr(uri.find("://") == std::string_view::npos ? 0 : uri.find("://") + 3);
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (rest.starts_with(host) &&
        (rest.size() == host.size() || rest[host.size()] == ':' || rest[host.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// Unbinding also frees the handle, so it is needed even when connecting or binding failed.
struct LdapCloser {
  void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
using UniqueLdap = std::unique_ptr<LDAP, LdapCloser>;

struct MessageFree {
  void operator()(LDAPMessage* message) const { ldap_msgfree(message); }
};

std::string ldapError(std::string_view what, int code) {
  return std::string(what) + ": " + ldap_err2string(code);
}

// The filter value `text` with LDAP's special characters escaped, so a name cannot change what
// the filter asks.
std::string escapedFilterValue(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // Each such byte becomes a backslash and two hex digits: "a*b" turns into "a\2ab", since '*'
    // is 0x2a. Bytes from 0x80 up are escaped one by one, so a UTF-8 character yields several
    // escapes.
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == 0 || c >= 0x80) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += '\\';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The order matters: options first, then TLS, then the bind, so that the secret is sent only after
// the TLS setup has succeeded where TLS applies. The handle is returned already bound.
Expected<UniqueLdap, std::string> connect(const LdapSettings& settings) {
  LDAP* raw = nullptr;
  int rc = ldap_initialize(&raw, settings.uri.c_str());
  if (rc != LDAP_SUCCESS) return Unexpected(ldapError("cannot use URI " + settings.uri, rc));
  // Owned from here on, so each early return below releases the handle.
  UniqueLdap ld(raw);
  const int version = LDAP_VERSION3;
  ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
  // A referral would take the bind and the searches to a server nobody configured.
  ldap_set_option(ld.get(), LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  timeval timeout{settings.timeoutSeconds, 0};
  ldap_set_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &timeout);
  ldap_set_option(ld.get(), LDAP_OPT_TIMEOUT, &timeout);

  const bool ldaps = settings.uri.starts_with("ldaps://");
  const bool local = settings.uri.starts_with("ldapi://");
  if (ldaps || (!local && settings.startTLS)) {
    const int demand = LDAP_OPT_X_TLS_DEMAND;
    ldap_set_option(ld.get(), LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    if (!settings.caCertificateFile.empty()) {
      ldap_set_option(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, settings.caCertificateFile.c_str());
    }
    // The new client context is built from the TLS options set so far, so this must come after the
    // certificate options and before StartTLS.
    const int isServer = 0;
    rc = ldap_set_option(ld.get(), LDAP_OPT_X_TLS_NEWCTX, &isServer);
    if (rc != LDAP_OPT_SUCCESS) return Unexpected(ldapError("cannot set up TLS", rc));
    if (!ldaps) {
      rc = ldap_start_tls_s(ld.get(), nullptr, nullptr);
      if (rc != LDAP_SUCCESS) return Unexpected(ldapError("StartTLS with " + settings.uri, rc));
    }
  }

  std::string secret;
  if (!settings.bindPasswordFile.empty()) {
    auto bytes = readOwnedFile(underRoot(settings.bindPasswordFile), kMaxSecretBytes, true);
    if (!bytes) return Unexpected("bind secret: " + bytes.error());
    if (!*bytes) return Unexpected("bind secret: " + settings.bindPasswordFile + " is missing");
    secret.assign((*bytes)->begin(), (*bytes)->end());
    // The buffer read from the file is a second copy of the secret and is wiped as soon as it has
    // been copied. Trailing line ends are then dropped, because a secret saved with a text editor
    // usually ends in one that is not part of it.
    explicit_bzero((*bytes)->data(), (*bytes)->size());
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
  }
  // This points into `secret` without copying, so `secret` must stay unchanged until the bind
  // returns. With no password file it is empty.
  berval credentials{static_cast<ber_len_t>(secret.size()), secret.data()};
  rc = ldap_sasl_bind_s(ld.get(), settings.bindDN.empty() ? nullptr : settings.bindDN.c_str(),
                        LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr);
  // Wiped before the result is looked at, so the failure path leaves no copy here either.
  explicit_bzero(secret.data(), secret.size());
  if (rc != LDAP_SUCCESS) {
    return Unexpected(ldapError("bind to " + settings.uri + " as " +
                                    (settings.bindDN.empty() ? "anonymous" : settings.bindDN),
                                rc));
  }
  return ld;
}

// Each entry matching `filter`: its naming value (the first value of `nameAttribute`) and every
// value of the profile attribute.
Expected<void, std::string> search(LDAP* ld, const LdapSettings& settings, RecordKind kind,
                                   const std::string& filter, const std::string& nameAttribute,
                                   std::vector<LdapProfileValue>& out) {
  // The library takes non-const pointers here but does not write through them. The list must end
  // with a null pointer.
  char* attributes[] = {const_cast<char*>(nameAttribute.c_str()),
                        const_cast<char*>(settings.profileAttribute.c_str()), nullptr};
  timeval timeout{settings.timeoutSeconds, 0};
  LDAPMessage* raw = nullptr;
  const int rc =
      ldap_search_ext_s(ld, settings.searchBase.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                        attributes, 0, nullptr, nullptr, &timeout, kMaxEntries, &raw);
  // A failed search can still hand back a message, so it is owned before the result code is
  // checked.
  std::unique_ptr<LDAPMessage, MessageFree> result(raw);
  // A search base that does not exist counts as nothing found. Other codes are errors, including
  // the one for exceeding the size limit, so a search matching more than kMaxEntries entries fails
  // rather than returning a part.
  if (rc != LDAP_SUCCESS && rc != LDAP_NO_SUCH_OBJECT)
    return Unexpected(ldapError("search " + filter, rc));
  for (LDAPMessage* entry = ldap_first_entry(ld, result.get()); entry != nullptr;
       entry = ldap_next_entry(ld, entry)) {
    std::string name;
    if (berval** names = ldap_get_values_len(ld, entry, nameAttribute.c_str())) {
      if (names[0] != nullptr) name.assign(names[0]->bv_val, names[0]->bv_len);
      ldap_value_free_len(names);
    }
    berval** values = ldap_get_values_len(ld, entry, settings.profileAttribute.c_str());
    // An entry without the profile attribute adds nothing, and there is no array to free.
    if (values == nullptr) continue;
    // Values are copied by length because they may hold zero bytes. Those beyond the first
    // kMaxEntries of an entry are skipped without an error.
    for (int i = 0; values[i] != nullptr && i < kMaxEntries; ++i) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(values[i]->bv_val);
      out.push_back({kind, name, std::vector<std::uint8_t>(bytes, bytes + values[i]->bv_len)});
    }
    ldap_value_free_len(values);
  }
  return {};
}

std::string hostName() {
  // One byte less than the buffer is offered, so the last byte stays zero and the name is
  // terminated even if it was cut.
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}

}  // namespace

std::string ldapNodeName(std::string_view uri) {
  std::string_view rest = uri;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest = rest.substr(scheme + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  if (!rest.starts_with('[')) rest = rest.substr(0, rest.find(':'));
  return "/LDAPv3/" + std::string(rest);
}

Expected<std::optional<LdapSettings>, std::string> readLdapSettings() {
  auto bytes = readOwnedFile(underRoot(kLdapSettingsPath), kMaxSettingsBytes, false);
  if (!bytes) return Unexpected(bytes.error());
  if (!*bytes) return std::optional<LdapSettings>();
  auto value = plist::read(**bytes);
  if (!value || !value->isDictionary()) {
    return Unexpected(std::string(kLdapSettingsPath) + ": not a property-list dictionary");
  }
  const plist::Dictionary& d = *value->asDictionary();
  LdapSettings settings;
  std::string problem;
  // An absent key leaves the default in place. A bad value only records a problem and reading goes
  // on, so with several bad values the last one found is reported.
  auto text = [&](std::string_view key, std::string& into, bool descriptor) {
    const plist::Value* v = d.find(key);
    if (v == nullptr) return;
    if (!v->isString() || (descriptor && !isDescriptor(*v->asString()))) {
      problem = std::string(key) + " is not usable";
      return;
    }
    into = *v->asString();
  };
  text("URI", settings.uri, false);
  text("SearchBase", settings.searchBase, false);
  text("BindDN", settings.bindDN, false);
  text("BindPasswordFile", settings.bindPasswordFile, false);
  text("CACertificateFile", settings.caCertificateFile, false);
  text("ProfileAttribute", settings.profileAttribute, true);
  text("UserObjectClass", settings.userObjectClass, true);
  text("UserNameAttribute", settings.userNameAttribute, true);
  text("GroupObjectClass", settings.groupObjectClass, true);
  text("GroupMemberAttribute", settings.groupMemberAttribute, true);
  text("ComputerObjectClass", settings.computerObjectClass, true);
  text("ComputerNameAttribute", settings.computerNameAttribute, true);
  text("ComputerName", settings.computerName, false);
  if (const plist::Value* v = d.find("StartTLS")) {
    if (!v->isBoolean())
      problem = "StartTLS is not a boolean";
    else
      settings.startTLS = *v->asBoolean();
  }
  if (const plist::Value* v = d.find("TimeoutSeconds")) {
    const auto* n = v->asInteger();
    if (n == nullptr || n->isUnsigned() || n->asSigned() < 1 || n->asSigned() > 300) {
      problem = "TimeoutSeconds is not 1 to 300";
    } else {
      settings.timeoutSeconds = static_cast<int>(n->asSigned());
    }
  }
  // The checks from here on run only while no problem is recorded, so a URI of the wrong type is
  // reported as such and not as an unknown scheme.
  const bool knownScheme = settings.uri.starts_with("ldap://") ||
                           settings.uri.starts_with("ldaps://") ||
                           settings.uri.starts_with("ldapi://");
  if (problem.empty() && !knownScheme) problem = "URI must be ldap://, ldaps:// or ldapi://";
  if (problem.empty() && settings.searchBase.empty()) problem = "SearchBase is missing";
  // Without TLS the bind secret and the profiles would cross the network readable by anyone.
  if (problem.empty() && settings.uri.starts_with("ldap://") && !settings.startTLS &&
      !isLoopbackUri(settings.uri)) {
    problem = "StartTLS may be turned off only for a loopback server";
  }
  if (!problem.empty()) return Unexpected(std::string(kLdapSettingsPath) + ": " + problem);
  // If the host name cannot be read either, this stays empty and searchLdapProfiles leaves out the
  // computer search.
  if (settings.computerName.empty()) settings.computerName = hostName();
  return std::optional<LdapSettings>(std::move(settings));
}

// Values come in the order user, groups, computer, and one found on several entries is listed once
// for each. If any search fails, the values already found are dropped with it.
Expected<LdapProfiles, std::string> searchLdapProfiles(const LdapSettings& settings,
                                                       std::string_view userName) {
  auto ld = connect(settings);
  if (!ld) return Unexpected(ld.error());
  LdapProfiles found;
  found.node = ldapNodeName(settings.uri);
  const std::string user = escapedFilterValue(userName);
  // An empty name names nobody, so the user and group searches are skipped. For "u1" with the
  // defaults the first filter is "(&(objectClass=posixAccount)(uid=u1))".
  if (!userName.empty()) {
    const std::string userFilter = "(&(objectClass=" + settings.userObjectClass + ")(" +
                                   settings.userNameAttribute + "=" + user + "))";
    if (auto s = search(ld->get(), settings, RecordKind::User, userFilter,
                        settings.userNameAttribute, found.values);
        !s) {
      return Unexpected(s.error());
    }
    const std::string groupFilter = "(&(objectClass=" + settings.groupObjectClass + ")(" +
                                    settings.groupMemberAttribute + "=" + user + "))";
    if (auto s = search(ld->get(), settings, RecordKind::Group, groupFilter, "cn", found.values);
        !s) {
      return Unexpected(s.error());
    }
  }
  if (!settings.computerName.empty()) {
    const std::string computerFilter = "(&(objectClass=" + settings.computerObjectClass + ")(" +
                                       settings.computerNameAttribute + "=" +
                                       escapedFilterValue(settings.computerName) + "))";
    if (auto s = search(ld->get(), settings, RecordKind::Computer, computerFilter,
                        settings.computerNameAttribute, found.values);
        !s) {
      return Unexpected(s.error());
    }
  }
  return found;
}

}  // namespace qb::platform::ldap
