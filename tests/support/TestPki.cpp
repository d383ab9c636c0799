/*
 * Builds a small certificate hierarchy in memory and makes CMS messages with it. The constructor
 * creates a root, an intermediate under it, end certificates signed by the intermediate, and one
 * self-signed outsider. Each is kept as live OpenSSL objects next to its encoded identity. Callers
 * pass pointers to those identities, and sign(), envelope() and impostorOf() map them back to key
 * and certificate by address. withCertificateSetOf() works on finished DER bytes instead and needs
 * no PKI object.
 */
#include "support/TestPki.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace qb::testing {
namespace {

// The generator is test scaffolding: a failure here is a broken test setup, not a test result.
void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "TestPki: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

// Holds one certificate in both forms. The raw pointers are owned but not freed by this struct;
// the TestPki destructor does that.
struct Entry {
  TestIdentity identity;
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
};

// One X.509 extension in OpenSSL's configuration syntax, where a leading "critical," sets the
// critical flag. The text is not owned, so it must live until makeCertificate() returns.
struct Extension {
  int nid;
  const char* value;
};

std::string pemOf(int (*write)(BIO*, const X509*), X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  require(write(bio, certificate) == 1, "PEM certificate");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  // The text is copied because the pointer leads into the BIO's buffer, which the next line
  // releases.
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return text;
}

std::string keyPemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  require(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM key");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return text;
}

std::vector<std::uint8_t> derOf(X509* certificate) {
  unsigned char* encoded = nullptr;
  // A null output pointer makes OpenSSL allocate the buffer, which is why it is released with
  // OPENSSL_free.
  const int length = i2d_X509(certificate, &encoded);
  require(length > 0, "DER certificate");
  std::vector<std::uint8_t> der(encoded, encoded + length);
  OPENSSL_free(encoded);
  return der;
}

// Builds and signs a certificate that the caller then owns. With a null issuer and a null
// issuerKey it becomes self-signed; otherwise both must belong to the same authority, or the
// signature will not match the issuer name. The certificate takes its own reference to the key, so
// the caller still has to free the key.
X509* makeCertificate(EVP_PKEY* key, const std::string& commonName, long serial, X509* issuer,
                      EVP_PKEY* issuerKey, const std::vector<Extension>& extensions) {
  X509* certificate = X509_new();
  require(certificate != nullptr, "X509_new");
  X509_set_version(certificate, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
  // Validity runs from 86,400 seconds ago to 2,592,000 seconds ahead: one day back, 30 days
  // forward.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 30L * 24 * 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Quorbis Tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // The subject has to be complete by now, since a self-signed certificate copies it as its
  // issuer.
  X509_set_issuer_name(certificate, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX context;
  // Gives the extension code the two certificates it computes from: "hash" digests the subject's
  // public key, and "keyid:always" copies the issuer's subject key identifier. The public key must
  // therefore be set before the loop.
  X509V3_set_ctx(&context, issuer != nullptr ? issuer : certificate, certificate, nullptr, nullptr,
                 0);
  for (const auto& extension : extensions) {
    X509_EXTENSION* made =
        X509V3_EXT_conf_nid(nullptr, &context, extension.nid, const_cast<char*>(extension.value));
    require(made != nullptr, extension.value);
    // Stores a copy at the end of the list, so the local extension is freed right after. Appending
    // at once also lets a later extension look up an earlier one.
    X509_add_ext(certificate, made, -1);
    X509_EXTENSION_free(made);
  }
  // Comes last because the signature covers the fields and extensions set above; a change after it
  // would invalidate the certificate.
  require(X509_sign(certificate, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0,
          "X509_sign");
  return certificate;
}

EVP_PKEY* ecKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  require(key != nullptr, "EC key");
  return key;
}

std::vector<std::uint8_t> contentOf(CMS_ContentInfo* cms) {
  unsigned char* encoded = nullptr;
  const int length = i2d_CMS_ContentInfo(cms, &encoded);
  require(length > 0, "i2d_CMS_ContentInfo");
  std::vector<std::uint8_t> bytes(encoded, encoded + length);
  OPENSSL_free(encoded);
  return bytes;
}

// Copies the bytes but leaves the BIO to the caller.
std::vector<std::uint8_t> bioBytes(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::vector<std::uint8_t>(data, data + length);
}

// Reads the caller's memory without copying, so the content must stay alive until the BIO is
// freed.
BIO* contentBio(std::span<const std::uint8_t> content) {
  BIO* bio = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  require(bio != nullptr, "content BIO");
  return bio;
}

}  // namespace

struct TestPki::Keys {
  Entry root, intermediate, leaf, smime, tls, untrusted, rsaRecipient, ecRecipient;
  // Belongs to no identity; impostorOf() uses it as a key that the hierarchy never certified.
  EVP_PKEY* throwAwayKey = nullptr;

  // Compares addresses, not contents: pass the reference an accessor such as leaf() returned. A
  // copied identity, or one from another TestPki, aborts.
  Entry* entryFor(const TestIdentity* identity) {
    for (Entry* entry :
         {&root, &intermediate, &leaf, &smime, &tls, &untrusted, &rsaRecipient, &ecRecipient}) {
      if (&entry->identity == identity) return entry;
    }
    require(false, "identity of this PKI");
    return nullptr;
  }
};

namespace {

// Fills the public identity from the OpenSSL objects, so key and signed certificate must both be
// set before the call.
void finish(Entry& entry, const std::string& commonName, const std::string& email = {}) {
  entry.identity.der = derOf(entry.certificate);
  entry.identity.certificatePem = pemOf(PEM_write_bio_X509, entry.certificate);
  entry.identity.keyPem = keyPemOf(entry.key);
  entry.identity.commonName = commonName;
  entry.identity.email = email;
}

}  // namespace

TestPki::TestPki() : keys_(std::make_unique<Keys>()) {
  Keys& k = *keys_;
  // The subject key identifier must precede the authority key identifier. The root is its own
  // issuer, so "keyid:always" looks for an identifier already added to the same certificate and
  // fails without one.
  const Extension ca[] = {{NID_basic_constraints, "critical,CA:TRUE"},
                          {NID_key_usage, "critical,keyCertSign,cRLSign"},
                          {NID_subject_key_identifier, "hash"},
                          {NID_authority_key_identifier, "keyid:always"}};
  const std::vector<Extension> caExtensions(std::begin(ca), std::end(ca));

  k.root.key = ecKey();
  k.root.certificate =
      makeCertificate(k.root.key, "Quorbis Test Root", 1, nullptr, nullptr, caExtensions);
  finish(k.root, "Quorbis Test Root");

  // Needs the finished root, whose name, key identifier and key go into this certificate.
  k.intermediate.key = ecKey();
  k.intermediate.certificate = makeCertificate(k.intermediate.key, "Quorbis Test Intermediate", 2,
                                               k.root.certificate, k.root.key, caExtensions);
  finish(k.intermediate, "Quorbis Test Intermediate");

  // Issues an end certificate under the intermediate, giving the chain end certificate,
  // intermediate, root. It takes over the key but does not fill the identity; finish() has to
  // follow.
  auto issue = [&](Entry& entry, EVP_PKEY* key, const std::string& commonName, long serial,
                   std::vector<Extension> extensions) {
    // The shared extensions go in front of the caller's own, so each call below lists just what
    // sets its certificate apart.
    extensions.insert(extensions.begin(), {{NID_basic_constraints, "CA:FALSE"},
                                           {NID_subject_key_identifier, "hash"},
                                           {NID_authority_key_identifier, "keyid:always"}});
    entry.key = key;
    entry.certificate = makeCertificate(key, commonName, serial, k.intermediate.certificate,
                                        k.intermediate.key, extensions);
  };
  issue(k.leaf, ecKey(), "Profile Signer", 10, {{NID_key_usage, "critical,digitalSignature"}});
  finish(k.leaf, "Profile Signer");
  issue(k.smime, ecKey(), "Mail Signer", 11,
        {{NID_key_usage, "critical,digitalSignature,nonRepudiation"},
         {NID_ext_key_usage, "emailProtection"},
         {NID_subject_alt_name, "email:signer@example.org"}});
  finish(k.smime, "Mail Signer", "signer@example.org");
  issue(k.tls, ecKey(), "tls.example.org", 12,
        {{NID_key_usage, "critical,digitalSignature"},
         {NID_ext_key_usage, "serverAuth"},
         {NID_subject_alt_name, "email:web@example.org,DNS:tls.example.org,IP:127.0.0.1"}});
  finish(k.tls, "tls.example.org", "web@example.org");

  // Signed by its own key and marked as no CA, so no chain leads from it to the test root.
  k.untrusted.key = ecKey();
  k.untrusted.certificate = makeCertificate(
      k.untrusted.key, "Untrusted Signer", 20, nullptr, nullptr,
      {{NID_basic_constraints, "CA:FALSE"}, {NID_key_usage, "critical,digitalSignature"}});
  finish(k.untrusted, "Untrusted Signer");

  // The two recipients cover both ways CMS can protect a content key: key transport for RSA, hence
  // keyEncipherment, and key agreement for EC, hence keyAgreement.
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  require(rsa != nullptr, "RSA key");
  issue(k.rsaRecipient, rsa, "RSA Recipient", 30, {{NID_key_usage, "critical,keyEncipherment"}});
  finish(k.rsaRecipient, "RSA Recipient");
  issue(k.ecRecipient, ecKey(), "EC Recipient", 31, {{NID_key_usage, "critical,keyAgreement"}});
  finish(k.ecRecipient, "EC Recipient");

  k.throwAwayKey = ecKey();
}

TestPki::~TestPki() {
  Keys& k = *keys_;
  for (Entry* entry : {&k.root, &k.intermediate, &k.leaf, &k.smime, &k.tls, &k.untrusted,
                       &k.rsaRecipient, &k.ecRecipient}) {
    X509_free(entry->certificate);
    EVP_PKEY_free(entry->key);
  }
  EVP_PKEY_free(k.throwAwayKey);
}

const TestPki& TestPki::shared() {
  // Built on the first call and then reused, which saves generating the keys again. The language
  // makes this initialisation happen once even when threads race for it.
  static const TestPki pki;
  return pki;
}

const TestIdentity& TestPki::root() const { return keys_->root.identity; }
const TestIdentity& TestPki::intermediate() const { return keys_->intermediate.identity; }
const TestIdentity& TestPki::leaf() const { return keys_->leaf.identity; }
const TestIdentity& TestPki::smimeLeaf() const { return keys_->smime.identity; }
const TestIdentity& TestPki::tlsLeaf() const { return keys_->tls.identity; }
const TestIdentity& TestPki::untrusted() const { return keys_->untrusted.identity; }
const TestIdentity& TestPki::rsaRecipient() const { return keys_->rsaRecipient.identity; }
const TestIdentity& TestPki::ecRecipient() const { return keys_->ecRecipient.identity; }

std::vector<std::uint8_t> TestPki::sign(std::span<const std::uint8_t> content,
                                        const std::vector<const TestIdentity*>& signers,
                                        const SignOptions& options) const {
  const bool ber = options.encoding == CmsEncoding::IndefiniteBer;
  // CMS_PARTIAL keeps the message open so that signers and certificates can be added below.
  // CMS_BINARY prevents line-ending conversion of the content, and CMS_STREAM selects the
  // indefinite-length encoding.
  const unsigned int baseFlags =
      CMS_BINARY | CMS_PARTIAL | (ber ? CMS_STREAM : 0u) | (options.detached ? CMS_DETACHED : 0u);
  CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, baseFlags);
  require(cms != nullptr, "CMS_sign");
  unsigned int signerFlags = baseFlags;
  // CMS_NOCERTS leaves the signers' certificates out of the message, so a verifier must get them
  // elsewhere. CMS_NOATTR drops the signed attributes, and the signature then covers the content
  // directly.
  if (!options.includeSignerCertificates) signerFlags |= CMS_NOCERTS;
  if (!options.signedAttributes) signerFlags |= CMS_NOATTR;
  for (const TestIdentity* identity : signers) {
    Entry* entry = keys_->entryFor(identity);
    require(
        CMS_add1_signer(cms, entry->certificate, entry->key, EVP_sha256(), signerFlags) != nullptr,
        "CMS_add1_signer");
  }
  for (const TestIdentity* identity : options.extraCertificates) {
    require(CMS_add1_cert(cms, keys_->entryFor(identity)->certificate) == 1, "CMS_add1_cert");
  }
  for (const auto& der : options.extraCertificateDer) {
    // d2i_X509 advances the pointer it is given, so it gets a separate cursor.
    const unsigned char* cursor = der.data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    // CMS_add0_cert hands the certificate over to the message, so it is not freed here; the add1
    // call above takes its own reference instead.
    require(certificate != nullptr && CMS_add0_cert(cms, certificate) == 1, "CMS_add0_cert");
  }
  BIO* in = contentBio(content);
  std::vector<std::uint8_t> bytes;
  if (signers.empty()) {
    // A certificates-only message: OpenSSL will not finalise one without signers, and it carries
    // no content anyway.
    bytes = contentOf(cms);
  } else if (ber) {
    BIO* out = BIO_new(BIO_s_mem());
    // Digests, signs and writes in one pass, so this branch needs no CMS_final.
    require(i2d_CMS_bio_stream(out, cms, in, static_cast<int>(baseFlags)) == 1, "stream");
    bytes = bioBytes(out);
    BIO_free(out);
  } else {
    // Computes the digest and signatures from the content; encoding the message before this would
    // give an unfinished one.
    require(CMS_final(cms, in, nullptr, CMS_BINARY | (options.detached ? CMS_DETACHED : 0u)) == 1,
            "CMS_final");
    bytes = contentOf(cms);
  }
  BIO_free(in);
  CMS_ContentInfo_free(cms);
  return bytes;
}

std::vector<std::uint8_t> TestPki::envelope(
    std::span<const std::uint8_t> content,
    const std::vector<const TestIdentity*>& recipients) const {
  STACK_OF(X509)* certificates = sk_X509_new_null();
  for (const TestIdentity* identity : recipients) {
    // The stack stores bare pointers. sk_X509_free below releases the stack alone, and the
    // certificates stay with keys_.
    sk_X509_push(certificates, keys_->entryFor(identity)->certificate);
  }
  BIO* in = contentBio(content);
  // Encrypts the content once under a fresh AES key and wraps that key for each recipient, so one
  // recipient's private key is enough to open it.
  CMS_ContentInfo* cms = CMS_encrypt(certificates, in, EVP_aes_256_cbc(), CMS_BINARY);
  require(cms != nullptr, "CMS_encrypt");
  auto bytes = contentOf(cms);
  CMS_ContentInfo_free(cms);
  BIO_free(in);
  sk_X509_free(certificates);
  return bytes;
}

namespace {

// Offsets into a DER buffer: start is the identifier byte, contentStart the first byte after the
// length, and end one past the content, where the next sibling begins.
struct Element {
  std::size_t start, contentStart, end;
};

// A definite-length DER element at `at` (the generator only re-encodes what OpenSSL wrote).
Element elementAt(const std::vector<std::uint8_t>& der, std::size_t at) {
  // Assumes a one-byte identifier. For 30 82 01 0A at offset 0, 0x82 announces two length bytes,
  // the length is 266, contentStart is 4 and end is 270.
  std::size_t p = at + 1;
  std::size_t length = der.at(p++);
  if (length & 0x80) {
    const std::size_t octets = length & 0x7f;
    // Zero octets would be the byte 0x80, the indefinite form, so messages signed with
    // IndefiniteBer abort here.
    require(octets >= 1 && octets <= 4, "definite DER length");
    length = 0;
    for (std::size_t i = 0; i < octets; ++i) length = (length << 8) | der.at(p++);
  }
  require(p + length <= der.size(), "DER element within the message");
  return {at, p, p + length};
}

std::vector<std::uint8_t> wrap(std::uint8_t identifier, const std::vector<std::uint8_t>& content) {
  std::vector<std::uint8_t> out{identifier};
  const std::size_t n = content.size();
  // Lengths below 128 take one byte. Longer ones take a count byte and then the big-endian length:
  // 200 becomes 81 C8, and 266 becomes 82 01 0A.
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    std::vector<std::uint8_t> digits;
    for (std::size_t v = n; v != 0; v >>= 8) digits.insert(digits.begin(), v & 0xff);
    out.push_back(static_cast<std::uint8_t>(0x80 | digits.size()));
    out.insert(out.end(), digits.begin(), digits.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

}  // namespace

// Pads the certificate set of a signed message up to total entries with copies of its first
// certificate. It descends through ContentInfo and the explicit tag to SignedData, then rebuilds
// the message with new lengths.
std::vector<std::uint8_t> TestPki::withCertificateSetOf(const std::vector<std::uint8_t>& der,
                                                        std::size_t total) {
  const Element contentInfo = elementAt(der, 0);
  const Element oid = elementAt(der, contentInfo.contentStart);
  const Element explicitTag = elementAt(der, oid.end);
  const Element signedData = elementAt(der, explicitTag.contentStart);
  std::vector<std::uint8_t> fields;
  for (std::size_t at = signedData.contentStart; at < signedData.end;) {
    const Element field = elementAt(der, at);
    // Within SignedData this tag marks the certificate set. Other fields are copied byte for byte,
    // and the signatures stay valid because they do not cover the set. A message without the set
    // gets none.
    if (der[at] == 0xa0) {
      const Element first = elementAt(der, field.contentStart);
      std::vector<std::uint8_t> set(der.begin() + static_cast<std::ptrdiff_t>(field.contentStart),
                                    der.begin() + static_cast<std::ptrdiff_t>(field.end));
      std::size_t entries = 0;
      // Counts by hopping from one element's end to the next. With 2 entries and a total of 5,
      // three copies are added; a total of 2 or less adds nothing.
      for (std::size_t c = field.contentStart; c < field.end; c = elementAt(der, c).end) ++entries;
      for (; entries < total; ++entries) {
        set.insert(set.end(), der.begin() + static_cast<std::ptrdiff_t>(first.start),
                   der.begin() + static_cast<std::ptrdiff_t>(first.end));
      }
      const auto wrapped = wrap(0xa0, set);
      fields.insert(fields.end(), wrapped.begin(), wrapped.end());
    } else {
      fields.insert(fields.end(), der.begin() + static_cast<std::ptrdiff_t>(field.start),
                    der.begin() + static_cast<std::ptrdiff_t>(field.end));
    }
    at = field.end;
  }
  std::vector<std::uint8_t> info(der.begin() + static_cast<std::ptrdiff_t>(oid.start),
                                 der.begin() + static_cast<std::ptrdiff_t>(oid.end));
  // Rebuilt from the inside out, since each header's length depends on the size of what it
  // encloses.
  const auto content = wrap(0xa0, wrap(0x30, fields));
  info.insert(info.end(), content.begin(), content.end());
  return wrap(0x30, info);
}

// Makes a certificate with the identity's common name and serial number and the intermediate's
// name as issuer, but with a different key. It is signed by that same key, so the signature does
// not verify against the intermediate. The issuer is the intermediate even for the root or the
// untrusted identity.
std::vector<std::uint8_t> TestPki::impostorOf(const TestIdentity& identity) const {
  Entry* entry = keys_->entryFor(&identity);
  X509* issuer = keys_->intermediate.certificate;
  X509* impostor = makeCertificate(keys_->throwAwayKey, identity.commonName,
                                   ASN1_INTEGER_get(X509_get0_serialNumber(entry->certificate)),
                                   issuer, keys_->throwAwayKey, {});
  auto der = derOf(impostor);
  X509_free(impostor);
  return der;
}

}  // namespace qb::testing
