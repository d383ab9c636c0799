// Certificates and CMS messages made at test time, so nothing expires and no key is committed.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qb::testing {

struct TestIdentity {
  std::vector<std::uint8_t> der;  ///< the certificate
  std::string certificatePem;
  std::string keyPem;  ///< the private key, PKCS#8
  std::string commonName;
  std::string email;  ///< the rfc822Name, when it has one
};

enum class CmsEncoding { Der, IndefiniteBer };

struct SignOptions {
  bool includeSignerCertificates = true;
  bool signedAttributes = true;
  CmsEncoding encoding = CmsEncoding::Der;
  bool detached = false;
  /// Certificates added to the message's set, after the signers' own.
  std::vector<const TestIdentity*> extraCertificates = {};
  std::vector<std::vector<std::uint8_t>> extraCertificateDer = {};
};

/// One small PKI: a root CA, an intermediate CA, leaves for the cases the tests need, and an
/// untrusted self-signed signer. Certificates are valid from a day ago for thirty days.
class TestPki {
 public:
  /// Made once per process (key generation is the slow part).
  static const TestPki& shared();

  const TestIdentity& root() const;
  const TestIdentity& intermediate() const;
  /// Issued by the intermediate; digitalSignature, no extended key usage. CN "Profile Signer".
  const TestIdentity& leaf() const;
  /// Issued by the intermediate; an e-mail SAN, digitalSignature, emailProtection.
  const TestIdentity& smimeLeaf() const;
  /// Issued by the intermediate; serverAuth only.
  const TestIdentity& tlsLeaf() const;
  /// Self-signed, not a CA, trusted by nothing.
  const TestIdentity& untrusted() const;
  /// RSA (key transport) and EC (key agreement) recipients of encrypted content.
  const TestIdentity& rsaRecipient() const;
  const TestIdentity& ecRecipient() const;

  /// SignedData over `content` by each of `signers`. Without signers, a certificates-only message
  /// (without content).
  std::vector<std::uint8_t> sign(std::span<const std::uint8_t> content,
                                 const std::vector<const TestIdentity*>& signers,
                                 const SignOptions& options = {}) const;

  /// EnvelopedData (AES-256-CBC) of `content` for `recipients`.
  std::vector<std::uint8_t> envelope(std::span<const std::uint8_t> content,
                                     const std::vector<const TestIdentity*>& recipients) const;

  /// `signedDer` (a DER SignedData from `sign`) with its first certificate repeated until the set
  /// holds `total` entries: a flood of certificates without the cost of making them.
  static std::vector<std::uint8_t> withCertificateSetOf(const std::vector<std::uint8_t>& signedDer,
                                                        std::size_t total);

  /// A certificate (DER) with the issuer and serial number of `identity` but another key: it
  /// claims to be that signer.
  std::vector<std::uint8_t> impostorOf(const TestIdentity& identity) const;

  struct Keys;
  TestPki();
  ~TestPki();

 private:
  std::unique_ptr<Keys> keys_;
};

}  // namespace qb::testing
