/*
 * Turns imported bytes into certificates, private keys and identities, and offers small helpers
 * for describing and encoding them. decodeImportData recognises the data by its content: PEM text
 * first, then a DER certificate or a PKCS#12 archive in the order the format hint suggests, and
 * last a bare DER key. Whichever decoder accepts the data collects its finds in a Decoded, and
 * pairUp joins certificates with their keys to make the final list. An error inside a recognised
 * form ends the import; the later forms are then not tried.
 */
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/cms/OpenSsl.h"
#include "platform/keychain/DerEncoding.h"
#include "platform/keychain/KeychainTypes.h"

namespace qb::platform::keychain {
namespace {

using cms::Certificate;
using cms::ErrorQueueScope;
using cms::PrivateKey;
using cms::UniqueBio;
using cms::UniquePkey;
using cms::UniqueX509;

struct Pkcs12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
using UniquePkcs12 = std::unique_ptr<PKCS12, Pkcs12Free>;

struct Decoded {
  std::vector<Certificate> certificates;
  // addCertificate appends to both vectors together, and pairUp relies on the shared index.
  std::vector<std::string> labels;  // beside `certificates`
  std::vector<PrivateKey> keys;
};

PrivateKey wrapKey(UniquePkey key) {
  auto state = std::make_shared<PrivateKey::State>();
  state->key = std::move(key);
  return PrivateKey(std::move(state));
}

// The limit counts certificates and keys together and is tested before anything is added. The
// caller keeps ownership of x509 and frees it afterwards. An empty label is replaced by the
// certificate's common name, and stays empty when there is none.
Result<void> addCertificate(Decoded& out, X509* x509, std::string label) {
  if (out.certificates.size() + out.keys.size() >= kMaxImportItems) {
    return keychainError(KeychainStatus::TooLarge, "more than " + std::to_string(kMaxImportItems) +
                                                       " items in the import data");
  }
  auto certificate = cms::certificateFromX509(x509);
  if (!certificate) return keychainError(KeychainStatus::Decode, certificate.error().message);
  if (label.empty()) label = certificate->commonName().value_or("");
  out.certificates.push_back(std::move(*certificate));
  out.labels.push_back(std::move(label));
  return {};
}

// Takes the key by value, so a key refused by the limit is freed on return.
Result<void> addKey(Decoded& out, UniquePkey key) {
  if (out.certificates.size() + out.keys.size() >= kMaxImportItems) {
    return keychainError(KeychainStatus::TooLarge, "more than " + std::to_string(kMaxImportItems) +
                                                       " items in the import data");
  }
  out.keys.push_back(wrapKey(std::move(key)));
  return {};
}

bool startsWithArmour(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && std::isspace(bytes[i]) != 0) ++i;
  static constexpr std::string_view kBegin = "-----BEGIN ";
  // i never passes the size, so the subtraction cannot wrap. The comparison needs 11 more bytes,
  // the length of the marker; shorter input is not PEM, and neither is input with other text ahead
  // of the first block.
  return bytes.size() - i >= kBegin.size() &&
         std::memcmp(bytes.data() + i, kBegin.data(), kBegin.size()) == 0;
}

// PEM text: certificates and private keys, one block at a time. Blocks of other kinds (public
// keys, parameters) are passed over; an encrypted key is opened with the passphrase.
Result<Decoded> decodePem(std::span<const std::uint8_t> bytes,
                          const std::optional<std::string>& passphrase) {
  Decoded out;
  UniqueBio bio = cms::memoryBio(bytes);
  if (!bio) return keychainError(KeychainStatus::Io, "out of memory");
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // Each successful read hands over three buffers allocated by OpenSSL. They get owners at once,
    // because the branches below return from many places.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    std::unique_ptr<char, void (*)(void*)> ownName(name, [](void* p) { OPENSSL_free(p); });
    std::unique_ptr<char, void (*)(void*)> ownHeader(header, [](void* p) { OPENSSL_free(p); });
    std::unique_ptr<unsigned char, void (*)(void*)> ownData(data, [](void* p) {
      OPENSSL_free(p);
    });
    const std::string_view kind(name);
    // The d2i functions move the pointer they are given, so they work on a copy and data still
    // marks the start of the buffer.
    const unsigned char* cursor = data;
    if (kind == "CERTIFICATE" || kind == "X509 CERTIFICATE" || kind == "TRUSTED CERTIFICATE") {
      // A trusted certificate carries extra trust data after the certificate itself, which
      // d2i_X509 would leave unread; d2i_X509_AUX reads both.
      UniqueX509 x509(kind == "TRUSTED CERTIFICATE" ? d2i_X509_AUX(nullptr, &cursor, length)
                                                    : d2i_X509(nullptr, &cursor, length));
      if (!x509) return keychainError(KeychainStatus::Decode, "a PEM certificate does not decode");
      if (auto added = addCertificate(out, x509.get(), ""); !added) {
        return Unexpected(added.error());
      }
    } else if (kind == "PRIVATE KEY" || kind == "RSA PRIVATE KEY" || kind == "EC PRIVATE KEY") {
      // The traditional form announces encryption in the header lines of the block, not in its
      // name. Without this test the encrypted bytes would go to the key decoder and be reported as
      // damage.
      if (header != nullptr && std::strstr(header, "ENCRYPTED") != nullptr) {
        return keychainError(KeychainStatus::Decode,
                             "a key encrypted in the traditional PEM form is not supported");
      }
      UniquePkey key(d2i_AutoPrivateKey(nullptr, &cursor, length));
      if (!key) return keychainError(KeychainStatus::Decode, "a PEM private key does not decode");
      if (auto added = addKey(out, std::move(key)); !added) return Unexpected(added.error());
    } else if (kind == "ENCRYPTED PRIVATE KEY") {
      // A missing passphrase fails the whole import, even when earlier blocks gave certificates or
      // keys.
      if (!passphrase) {
        return keychainError(KeychainStatus::InteractionNotAllowed,
                             "the private key is encrypted and no passphrase was given");
      }
      std::unique_ptr<X509_SIG, void (*)(X509_SIG*)> sig(d2i_X509_SIG(nullptr, &cursor, length),
                                                          X509_SIG_free);
      if (!sig) return keychainError(KeychainStatus::Decode, "an encrypted key does not decode");
      // Opens the key in two steps: decryption yields the plain PKCS#8 structure, and
      // EVP_PKCS82PKEY makes a key of it. A failure of the first is reported as a wrong
      // passphrase, a failure of the second as undecodable data.
      std::unique_ptr<PKCS8_PRIV_KEY_INFO, void (*)(PKCS8_PRIV_KEY_INFO*)> info(
          PKCS8_decrypt(sig.get(), passphrase->c_str(), static_cast<int>(passphrase->size())),
          PKCS8_PRIV_KEY_INFO_free);
      if (!info) return keychainError(KeychainStatus::BadPassphrase, "the key does not decrypt");
      UniquePkey key(EVP_PKCS82PKEY(info.get()));
      if (!key) return keychainError(KeychainStatus::Decode, "an encrypted key does not decode");
      if (auto added = addKey(out, std::move(key)); !added) return Unexpected(added.error());
    }
  }
  if (out.certificates.empty() && out.keys.empty()) {
    return keychainError(KeychainStatus::Decode, "no certificate or key in the PEM text");
  }
  return out;
}

Result<Decoded> decodePkcs12(PKCS12* archive, const std::optional<std::string>& passphrase) {
  // An archive with a MAC tells a wrong passphrase apart from damage; one without is tried as is.
  const char* pass = passphrase ? passphrase->c_str() : nullptr;
  const int passLength = passphrase ? static_cast<int>(passphrase->size()) : 0;
  if (PKCS12_mac_present(archive) == 1) {
    // PKCS#12 has two ways to express "no password", a null one and an empty string, and they
    // derive different MAC keys. Without a passphrase both are tried before the archive is said to
    // need one.
    const bool verifies =
        passphrase ? PKCS12_verify_mac(archive, pass, passLength) == 1
                   : (PKCS12_verify_mac(archive, nullptr, 0) == 1 ||
                      PKCS12_verify_mac(archive, "", 0) == 1);
    if (!verifies) {
      if (!passphrase) {
        return keychainError(KeychainStatus::InteractionNotAllowed,
                             "the PKCS#12 archive needs a passphrase and none was given");
      }
      return keychainError(KeychainStatus::BadPassphrase,
                           "the PKCS#12 archive does not verify with the passphrase");
    }
  }
  EVP_PKEY* rawKey = nullptr;
  X509* rawCert = nullptr;
  STACK_OF(X509)* rawChain = nullptr;
  if (PKCS12_parse(archive, pass != nullptr ? pass : "", &rawKey, &rawCert, &rawChain) != 1) {
    // Past a MAC that verified, the passphrase is right: the archive itself is the problem (an
    // algorithm this system does not offer, or damage inside).
    if (PKCS12_mac_present(archive) == 1) {
      return keychainError(KeychainStatus::Decode,
                           "the PKCS#12 archive does not open: " + cms::drainOpenSslErrors());
    }
    return keychainError(KeychainStatus::BadPassphrase, "the PKCS#12 archive does not open");
  }
  // These take ownership of what PKCS12_parse allocated, so the early returns below free it.
  UniquePkey key(rawKey);
  UniqueX509 cert(rawCert);
  cms::UniqueX509Stack chain(rawChain);
  Decoded out;
  // PKCS12_parse sets this certificate only when it matches the archive's private key; the others
  // come in the chain. The alias is the friendly name stored in the archive, and an absent one
  // leaves the label to addCertificate.
  if (cert) {
    int aliasLength = 0;
    const unsigned char* alias = X509_alias_get0(cert.get(), &aliasLength);
    std::string label =
        alias != nullptr ? std::string(reinterpret_cast<const char*>(alias),
                                       static_cast<std::size_t>(std::max(aliasLength, 0)))
                         : std::string();
    if (auto added = addCertificate(out, cert.get(), std::move(label)); !added) {
      return Unexpected(added.error());
    }
  }
  if (key) {
    if (auto added = addKey(out, std::move(key)); !added) return Unexpected(added.error());
  }
  const int count = chain ? sk_X509_num(chain.get()) : 0;
  for (int i = 0; i < count; ++i) {
    // The stack still owns the element. The empty label makes addCertificate use the common name,
    // whatever alias a chain certificate carries.
    if (auto added = addCertificate(out, sk_X509_value(chain.get(), i), ""); !added) {
      return Unexpected(added.error());
    }
  }
  if (out.certificates.empty() && out.keys.empty()) {
    return keychainError(KeychainStatus::Decode, "the PKCS#12 archive holds nothing");
  }
  return out;
}

// Reads only the outer structure, so no passphrase is needed. The input must be one archive and
// nothing more: bytes left after it make the result null. Both callers check the size against
// kMaxImportBytes before they call.
UniquePkcs12 parsePkcs12(std::span<const std::uint8_t> bytes) {
  const unsigned char* cursor = bytes.data();
  UniquePkcs12 archive(d2i_PKCS12(nullptr, &cursor, static_cast<long>(bytes.size())));
  if (archive && cursor != bytes.data() + bytes.size()) archive.reset();
  return archive;
}

// Keys that belong to a certificate make an identity with it; the rest stand alone.
std::vector<DecodedItem> pairUp(Decoded decoded) {
  std::vector<DecodedItem> items;
  std::vector<bool> keyUsed(decoded.keys.size(), false);
  for (std::size_t c = 0; c < decoded.certificates.size(); ++c) {
    DecodedItem item;
    item.certificate = decoded.certificates[c];
    item.label = decoded.labels[c];
    for (std::size_t k = 0; k < decoded.keys.size(); ++k) {
      // A key goes to the first certificate it fits and is then taken. If two certificates share
      // one key, the first becomes an identity and the second stays a certificate. With
      // certificates A and B, a key for B and a stray key, the list is A, the identity of B, then
      // the stray key.
      if (keyUsed[k]) continue;
      if (X509_check_private_key(cms::x509Of(decoded.certificates[c]),
                                 decoded.keys[k].state().key.get()) == 1) {
        item.kind = ItemKind::Identity;
        item.key = decoded.keys[k];
        keyUsed[k] = true;
        break;
      }
    }
    items.push_back(std::move(item));
  }
  for (std::size_t k = 0; k < decoded.keys.size(); ++k) {
    if (keyUsed[k]) continue;
    DecodedItem item;
    item.kind = ItemKind::PrivateKey;
    item.key = decoded.keys[k];
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// new status without a name. The last return serves values outside the enumeration.
std::string_view statusName(KeychainStatus status) {
  switch (status) {
    case KeychainStatus::NotFound: return "not found";
    case KeychainStatus::Duplicate: return "duplicate item";
    case KeychainStatus::Decode: return "not decodable";
    case KeychainStatus::TooLarge: return "too large";
    case KeychainStatus::BadPassphrase: return "wrong passphrase";
    case KeychainStatus::InteractionNotAllowed: return "user interaction not allowed";
    case KeychainStatus::Cancelled: return "cancelled";
    case KeychainStatus::AccessDenied: return "access denied";
    case KeychainStatus::NotExtractable: return "not extractable";
    case KeychainStatus::WrongOwnership: return "wrong owner or mode";
    case KeychainStatus::Corrupt: return "corrupt";
    case KeychainStatus::Io: return "input/output error";
  }
  return "unknown";
}

std::string_view kindName(ItemKind kind) {
  switch (kind) {
    case ItemKind::Certificate: return "certificate";
    case ItemKind::PrivateKey: return "private key";
    case ItemKind::Identity: return "identity";
  }
  return "unknown";
}

bool looksLikePkcs12(std::span<const std::uint8_t> bytes) {
  ErrorQueueScope queue;
  // The size is tested first, so oversized input is never parsed. A true result does not mean that
  // the archive will open, since its MAC and contents are not examined.
  return bytes.size() <= kMaxImportBytes && static_cast<bool>(parsePkcs12(bytes));
}

Result<std::vector<DecodedItem>> decodeImportData(std::span<const std::uint8_t> bytes,
                                                  ImportFormat format,
                                                  const std::optional<std::string>& passphrase) {
  ErrorQueueScope queue;
  if (bytes.empty()) return keychainError(KeychainStatus::Decode, "no import data");
  if (bytes.size() > kMaxImportBytes) {
    return keychainError(KeychainStatus::TooLarge,
                         "import data larger than " + std::to_string(kMaxImportBytes) + " bytes");
  }
  // The hint only decides what is tried first: the data is recognised by itself.
  if (startsWithArmour(bytes)) {
    auto decoded = decodePem(bytes, passphrase);
    if (!decoded) return Unexpected(decoded.error());
    return pairUp(std::move(*decoded));
  }
  // The outer optional says whether the data is a certificate at all: nothing means that the next
  // form should be tried. A Result inside it is final, even when it holds an error from
  // addCertificate. As in parsePkcs12, the certificate must use up all the bytes.
  auto tryCertificate = [&]() -> std::optional<Result<std::vector<DecodedItem>>> {
    const unsigned char* cursor = bytes.data();
    UniqueX509 x509(d2i_X509(nullptr, &cursor, static_cast<long>(bytes.size())));
    if (!x509 || cursor != bytes.data() + bytes.size()) return std::nullopt;
    Decoded decoded;
    if (auto added = addCertificate(decoded, x509.get(), ""); !added) {
      return Result<std::vector<DecodedItem>>(Unexpected(added.error()));
    }
    return Result<std::vector<DecodedItem>>(pairUp(std::move(decoded)));
  };
  if (format != ImportFormat::Pkcs12) {
    if (auto certificate = tryCertificate()) return std::move(*certificate);
  }
  // Once the outer structure parses, the answer comes from decodePkcs12, so a wrong passphrase is
  // reported as such and not as unknown data.
  if (UniquePkcs12 archive = parsePkcs12(bytes)) {
    auto decoded = decodePkcs12(archive.get(), passphrase);
    if (!decoded) return Unexpected(decoded.error());
    return pairUp(std::move(*decoded));
  }
  if (format == ImportFormat::Pkcs12) {
    if (auto certificate = tryCertificate()) return std::move(*certificate);
  }
  // A bare DER private key (PKCS#1 or PKCS#8).
  const unsigned char* cursor = bytes.data();
  UniquePkey key(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(bytes.size())));
  if (key && cursor == bytes.data() + bytes.size()) {
    Decoded decoded;
    // Added directly, without addKey and its limit, as this is the only item.
    decoded.keys.push_back(wrapKey(std::move(key)));
    return pairUp(std::move(decoded));
  }
  return keychainError(KeychainStatus::Decode,
                       "the data is neither a certificate, a private key nor a PKCS#12 archive");
}

// Gives the issuer name as its DER encoding, or nothing when encoding fails. No case or spacing is
// folded here, so two names that differ only in such details give different bytes.
std::vector<std::uint8_t> normalizedIssuer(const Certificate& certificate) {
  return derOf(i2d_X509_NAME, X509_get_issuer_name(cms::x509Of(certificate)));
}

std::vector<std::uint8_t> serialNumber(const Certificate& certificate) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cms::x509Of(certificate));
  const unsigned char* data = ASN1_STRING_get0_data(serial);
  const int length = ASN1_STRING_length(serial);
  std::vector<std::uint8_t> out;
  if (data != nullptr && length > 0) out.assign(data, data + length);
  // OpenSSL stores the magnitude of the number and keeps the sign in the type. Serial 128 gives
  // the single byte 80 in hexadecimal, without the leading zero of its DER form, and -128 gives ff
  // 80.
  if (ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER) out.insert(out.begin(), 0xff);
  return out;
}

// OPENSSL_cleanse is used because a compiler may drop an ordinary fill of memory that is not read
// again. The string keeps its length and then holds zero bytes.
void wipeSecret(std::string& secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

std::string hexOf(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (std::uint8_t byte : bytes) {
    // The high half comes first and zeros are kept: 0x0a becomes "0a", so the text is twice as
    // long as the input.
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xf]);
  }
  return out;
}

std::string sha256Hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  return hexOf(digest);
}

std::string certificatePem(const Certificate& certificate) {
  ErrorQueueScope queue;
  UniqueBio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cms::x509Of(certificate)) != 1) return {};
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  // The memory still belongs to the BIO, so the text is copied out before the BIO is freed on
  // return.
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace qb::platform::keychain
