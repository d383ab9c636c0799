/*
 * Encrypts and decrypts one byte string at a time with OpenSSL's AES-256-GCM, keeping no state
 * between calls. sealKey draws a nonce through randomBytes, encrypts and appends the tag;
 * unsealKey cuts such a result apart again and hands out bytes only once the tag has matched. Both
 * need the same key and the same bound bytes.
 */
#include "platform/keychain/KeySealing.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace qb::platform::keychain {
namespace {

constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using UniqueCipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

}  // namespace

Result<void> randomBytes(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return keychainError(KeychainStatus::Io, "no random bytes to be had");
  }
  return {};
}

Result<std::vector<std::uint8_t>> sealKey(const KeyEncryptionKey& kek,
                                          std::span<const std::uint8_t> boundTo,
                                          std::span<const std::uint8_t> plain) {
  // A 32-byte plain text gives 12 + 32 + 16 = 60 bytes: nonce at 0, ciphertext at 12, tag at 44.
  std::vector<std::uint8_t> out(kNonceBytes + plain.size() + kTagBytes);
  // GCM breaks down when a nonce repeats under one key, so each call draws a new one.
  if (auto random = randomBytes(std::span(out.data(), kNonceBytes)); !random) {
    return Unexpected(random.error());
  }
  UniqueCipher ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  // The bound bytes go in first, with no output buffer: they are authenticated but not stored. The
  // tag exists only after the final call.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, kek.data(), out.data()) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, boundTo.data(),
                        static_cast<int>(boundTo.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceBytes, &length, plain.data(),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceBytes + length, &length) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          out.data() + kNonceBytes + plain.size()) == 1;
  if (!ok) return keychainError(KeychainStatus::Io, "the key could not be sealed");
  return out;
}

Result<std::vector<std::uint8_t>> unsealKey(const KeyEncryptionKey& kek,
                                            std::span<const std::uint8_t> boundTo,
                                            std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kNonceBytes + kTagBytes) {
    return keychainError(KeychainStatus::Corrupt, "a sealed key is too short");
  }
  // Cannot wrap below zero after the check above; exactly 28 sealed bytes hold an empty plain
  // text.
  const std::size_t plainSize = sealed.size() - kNonceBytes - kTagBytes;
  std::vector<std::uint8_t> plain(plainSize);
  UniqueCipher ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  std::array<std::uint8_t, kTagBytes> tag{};
  std::copy(sealed.end() - kTagBytes, sealed.end(), tag.begin());
  // The tag must be set before the final call, which is the one that compares it.
  const bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, kek.data(), sealed.data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, boundTo.data(),
                        static_cast<int>(boundTo.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &length, sealed.data() + kNonceBytes,
                        static_cast<int>(plainSize)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                          tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + length, &length) == 1;
  if (!ok) {
    // The update has already written decrypted bytes that the tag did not confirm.
    OPENSSL_cleanse(plain.data(), plain.size());
    return keychainError(KeychainStatus::Corrupt,
                         "a sealed key does not open: it was changed or belongs elsewhere");
  }
  return plain;
}

}  // namespace qb::platform::keychain
