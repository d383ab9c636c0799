// Provisioning documents from outside: validation (CMS, property list, entitlements, expiry,
// devices), the combined dictionary and the record's accessors over whatever it holds, and the
// entitlement matcher over the document's own entitlements.
//
// So that a fuzzed document can get past the trust check, the machine trusts the message's own
// first certificate as its provisioning anchor, and names itself in a fixed setting.
#include <quorbis/foundation/JXErrorCodes.h>
#include <quorbis/provisioning/QBProvisioningManager.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>

#include "FuzzCheck.h"
#include "platform/base/FileSystemRoot.h"
#include "platform/cms/CmsMessage.h"
#include "platform/log/SystemLog.h"
#include "provisioning/Validation.h"
#include "provisioning/Verification.h"

namespace {

using qb::plist::Dictionary;
using qb::plist::Value;

// A root of its own for the run, removed again when the process ends.
struct MachineRoot {
  std::filesystem::path path;
  MachineRoot() {
    char pattern[] = "/tmp/qbfuzzprov.XXXXXX";
    path = ::mkdtemp(pattern);
    std::filesystem::create_directories(path / "etc/quorbis");
    std::ofstream(path / "etc/quorbis/host-uuid") << "2B0D6F3C-1E57-4A2B-9C7D-5F00A1B2C3D4\n";
    qb::platform::setFileSystemRoot(path.string());
  }
  ~MachineRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

const std::filesystem::path& machineRoot() {
  static const MachineRoot root;
  return root.path;
}

void trustFirstCertificateOf(std::span<const std::uint8_t> bytes) {
  const auto anchor = machineRoot() / "etc/quorbis/provisioning-anchor.der";
  std::filesystem::remove(anchor);
  auto message = qb::platform::cms::decodeCmsMessage(bytes);
  if (!message || message->certificates.empty()) return;
  const auto& der = message->certificates.front().der();
  std::ofstream(anchor, std::ios::binary)
      .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
}

bool isValidationCode(std::int64_t code) {
  switch (code) {
    case qb::kQBProfileManagerError_InvalidProvisioningProfileSignature:
    case qb::kQBProfileManagerError_WrongProvisioningProfilePlatform:
    case qb::kQBProfileManagerError_ProvisioningProfileExpired:
    case qb::kQBProfileManagerError_InternalError:
    case qb::kQBProfileManagerError_DeviceNotProvisionedByProfile:
    case qb::kQBProfileManagerError_NoDevicesProvisionedByProfile:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qb::platform::LogCapture quiet;
  quiet.clear();
  const std::span<const std::uint8_t> bytes(data, size);
  trustFirstCertificateOf(bytes);

  auto validated = qb::provisioning::validateProvisioningDocument(bytes);
  if (!validated) {
    QB_FUZZ_CHECK(validated.error().domain() == qb::kProfileManagerErrorDomain);
    QB_FUZZ_CHECK(isValidationCode(validated.error().code()));
  } else if (const Value* entitlements = validated->find("Entitlements")) {
    // Whatever a profile grants, it grants itself.
    QB_FUZZ_CHECK(qb::provisioning::matchEntitlement(*entitlements, *entitlements));
    QB_FUZZ_CHECK(validated->find("Entitlements")->isDictionary());
  }

  auto manager = QBProvisioningManager::sharedProvisioningManager();
  std::optional<JXError> error;
  Dictionary combined = manager->combinedProvisioningDictionaryFromData(bytes, nullptr, &error);
  QB_FUZZ_CHECK(!error || combined.size() == 0);
  auto record = QBProvisioningProfile::profileFromDict(&combined);
  (void)record->name();
  (void)record->applicationID();
  (void)record->provisionedForAllDevices();
  (void)record->hasExpired();
  (void)record->signerName();
  (void)record->firstInvalidSignerCertificateData();
  if (const Dictionary* entitlements = record->entitlements()) {
    for (const auto& entry : *entitlements) {
      QB_FUZZ_CHECK(qb::provisioning::matchEntitlement(entry.value, entry.value));
    }
  }
  return 0;
}
