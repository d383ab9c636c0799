// A private LDAP server for tests: slapd on a free loopback port, with its database in a test
// folder, the stock core, cosine and nis schemas plus the test schema of tests/fixtures/ldap, and
// the entries of an LDIF loaded before it starts. The machine's own slapd service is neither
// used nor touched.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace qb::testing {

class PrivateSlapd {
 public:
  static constexpr std::string_view kSuffix = "dc=example,dc=test";
  static constexpr std::string_view kAdminDN = "cn=admin,dc=example,dc=test";
  static constexpr std::string_view kAdminPassword = "slapd-test-secret";

  /// The server's certificate and key (PEM files), for StartTLS.
  struct Tls {
    std::string certificateFile;
    std::string keyFile;
  };

  /// Loads `ldif` (entries below kSuffix; the suffix entry itself is added) and starts the server,
  /// waiting until it serves, offering StartTLS with `tls` when given. `running()` tells whether
  /// that worked; `error()` says why not.
  PrivateSlapd(const std::filesystem::path& folder, std::string_view ldif,
               const Tls* tls = nullptr);
  ~PrivateSlapd();
  PrivateSlapd(const PrivateSlapd&) = delete;
  PrivateSlapd& operator=(const PrivateSlapd&) = delete;

  /// `bytes` as an LDIF value of `attribute` ("attribute:: <base64>").
  static std::string ldifValue(std::string_view attribute, std::span<const std::uint8_t> bytes);

  /// Whether slapd and slapadd are installed at all (the only reason to skip a test).
  static bool available();

  bool running() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  /// "ldap://127.0.0.1:<port>/".
  std::string uri() const;
  int port() const { return port_; }

 private:
  bool startOnce(const std::filesystem::path& folder);
  pid_t pid_ = -1;
  int output_ = -1;
  int port_ = 0;
  std::string error_;
};

}  // namespace qb::testing
