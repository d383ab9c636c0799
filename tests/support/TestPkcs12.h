// Import data made at test time from the test PKI: PKCS#12 archives, PKCS#1 keys, and fresh
// self-signed identities.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/TestPki.h"

namespace qb::testing {

/// A PKCS#12 archive (AES-256, PBKDF2, SHA-256 MAC) of the identity's certificate and key.
std::vector<std::uint8_t> pkcs12Of(const TestIdentity& identity, const std::string& password,
                                   const std::string& friendlyName = "Test Identity");
/// The identity's key in the traditional PEM form ("RSA PRIVATE KEY" for RSA keys), after its
/// certificate: a PEM file with a PKCS#1 key.
std::string certificateWithTraditionalKeyPem(const TestIdentity& identity);
/// A new self-signed EC certificate with its key, as PEM text (certificate, then PKCS#8 key).
std::string freshSelfSignedPem(const std::string& commonName);
/// The secret part of an RSA identity's key (its private exponent, big-endian): bytes that appear
/// in no public data.
std::vector<std::uint8_t> rsaPrivateExponent(const TestIdentity& identity);
/// The PKCS#8 DER of the identity's key.
std::vector<std::uint8_t> privateKeyDer(const TestIdentity& identity);

}  // namespace qb::testing
