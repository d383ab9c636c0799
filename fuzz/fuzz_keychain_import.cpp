// Keychain import decoding of outside bytes (certificate payload data): DER and PEM certificates,
// PEM keys, PKCS#12 archives. The first byte chooses the format hint and whether the passphrase
// "quorbis-demo" is given; the rest is the data.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "FuzzCheck.h"
#include "platform/keychain/KeychainTypes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qb::platform::keychain;
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const ImportFormat hints[] = {ImportFormat::Unknown, ImportFormat::X509, ImportFormat::Pkcs12};
  const ImportFormat hint = hints[(control & 0x3) % 3];
  const std::optional<std::string> passphrase =
      (control & 0x4) != 0 ? std::optional<std::string>("quorbis-demo") : std::nullopt;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);

  auto items = decodeImportData(bytes, hint, passphrase);
  if (!items) {
    const KeychainStatus status = items.error().status;
    QB_FUZZ_CHECK(status == KeychainStatus::Decode || status == KeychainStatus::TooLarge ||
                  status == KeychainStatus::BadPassphrase ||
                  status == KeychainStatus::InteractionNotAllowed);
    QB_FUZZ_CHECK(!items.error().message.empty());
    return 0;
  }
  QB_FUZZ_CHECK(!items->empty() && items->size() <= kMaxImportItems);
  for (const DecodedItem& item : *items) {
    switch (item.kind) {
      case ItemKind::Certificate:
        QB_FUZZ_CHECK(item.certificate.has_value() && !item.key.has_value());
        break;
      case ItemKind::PrivateKey:
        QB_FUZZ_CHECK(!item.certificate.has_value() && item.key.has_value());
        break;
      case ItemKind::Identity:
        QB_FUZZ_CHECK(item.certificate.has_value() && item.key.has_value());
        break;
    }
    if (!item.certificate) continue;
    // What is stored is the certificate's DER: it must read back as the same certificate.
    auto again = qb::platform::cms::Certificate::fromDer(item.certificate->der());
    QB_FUZZ_CHECK(again.has_value() && *again == *item.certificate);
    (void)normalizedIssuer(*item.certificate);
    (void)serialNumber(*item.certificate);
    (void)certificatePem(*item.certificate);
  }
  return 0;
}
