/*
 * Re-encodes test identities, which carry PEM text, into other import formats, and makes new
 * self-signed ones. The exported functions parse the PEM into OpenSSL objects, write these in the
 * wanted form and free them by hand. Failures caught by require() print OpenSSL's error queue and
 * abort the test program.
 */
#include "support/TestPkcs12.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>

namespace qb::testing {
namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "TestPkcs12: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

// The caller owns the result and frees it with X509_free.
X509* certificateOf(const TestIdentity& identity) {
  // The BIO reads the string's own memory without copying it, so it must not outlive the identity.
  BIO* bio = BIO_new_mem_buf(identity.certificatePem.data(),
                             static_cast<int>(identity.certificatePem.size()));
  X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  require(x509 != nullptr, "reading the certificate");
  return x509;
}

EVP_PKEY* keyOf(const TestIdentity& identity) {
  BIO* bio = BIO_new_mem_buf(identity.keyPem.data(), static_cast<int>(identity.keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  require(key != nullptr, "reading the key");
  return key;
}

// Consumes the BIO. The data pointer leads into the BIO's buffer, so the bytes are copied before
// it is freed.
std::string drain(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return out;
}

}  // namespace

std::vector<std::uint8_t> pkcs12Of(const TestIdentity& identity, const std::string& password,
                                   const std::string& friendlyName) {
  X509* x509 = certificateOf(identity);
  EVP_PKEY* key = keyOf(identity);
  // The null argument is the list of further certificates, so the archive holds just this one. Key
  // derivation runs 2048 iterations, the MAC one.
  PKCS12* archive = PKCS12_create(password.c_str(), friendlyName.c_str(), key, x509, nullptr,
                                  NID_aes_256_cbc, NID_aes_256_cbc, 2048, 1, 0);
  require(archive != nullptr, "PKCS12_create");
  unsigned char* der = nullptr;
  // Given a null pointer, the encoder allocates the buffer itself, hence OPENSSL_free below.
  const int length = i2d_PKCS12(archive, &der);
  require(length > 0, "i2d_PKCS12");
  std::vector<std::uint8_t> out(der, der + length);
  OPENSSL_free(der);
  PKCS12_free(archive);
  EVP_PKEY_free(key);
  X509_free(x509);
  return out;
}

std::string certificateWithTraditionalKeyPem(const TestIdentity& identity) {
  EVP_PKEY* key = keyOf(identity);
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is passed, so the key is written unencrypted.
  require(PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr) ==
              1,
          "writing the traditional key");
  EVP_PKEY_free(key);
  return identity.certificatePem + drain(bio);
}

std::string freshSelfSignedPem(const std::string& commonName) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  require(key != nullptr, "EVP_EC_gen");
  X509* x509 = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
  X509_gmtime_adj(X509_getm_notBefore(x509), -3600);
  // Valid from an hour ago until 30 days ahead, 2,592,000 seconds.
  X509_gmtime_adj(X509_getm_notAfter(x509), 3600L * 24 * 30);
  X509_set_pubkey(x509, key);
  X509_NAME* name = X509_get_subject_name(x509);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // Issuer equal to subject, plus a signature by its own key, makes the certificate self-signed.
  // The name belongs to the certificate and is not freed separately.
  X509_set_issuer_name(x509, name);
  require(X509_sign(x509, key, EVP_sha256()) > 0, "X509_sign");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x509);
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  X509_free(x509);
  EVP_PKEY_free(key);
  return drain(bio);
}

std::vector<std::uint8_t> rsaPrivateExponent(const TestIdentity& identity) {
  EVP_PKEY* key = keyOf(identity);
  BIGNUM* d = nullptr;
  // The parameter "d" exists for RSA keys; an identity with an EC key aborts here.
  require(EVP_PKEY_get_bn_param(key, "d", &d) == 1, "reading the private exponent");
  // Sized without leading zero bytes, so the result can be shorter than the modulus.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(BN_num_bytes(d)));
  BN_bn2bin(d, out.data());
  BN_clear_free(d);
  EVP_PKEY_free(key);
  return out;
}

std::vector<std::uint8_t> privateKeyDer(const TestIdentity& identity) {
  EVP_PKEY* key = keyOf(identity);
  BIO* bio = BIO_new(BIO_s_mem());
  require(i2d_PKCS8PrivateKey_bio(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "i2d_PKCS8PrivateKey_bio");
  EVP_PKEY_free(key);
  const std::string der = drain(bio);
  return std::vector<std::uint8_t>(der.begin(), der.end());
}

}  // namespace qb::testing
