// Provisioning documents made at test time: a property list signed by one of the test PKI's
// identities, and a machine (under a test root) that trusts the PKI's root as its anchor and
// knows its own UUID.
#pragma once

#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/foundation/PlistValue.h>
#include <quorbis/provisioning/QBProvisioningManager.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TestPki.h"
#include "support/TestSupport.h"

namespace qb::testing {

inline constexpr const char* kThisMachine = "2B0D6F3C-1E57-4A2B-9C7D-5F00A1B2C3D4";
inline constexpr const char* kOtherMachine = "9F9F9F9F-0000-4000-8000-000000000001";

inline plist::Date daysFromNow(double days) {
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return plist::Date::fromUnix(now + days * 86400);
}

/// A profile for `applicationIdentifier` on this machine, signed by the PKI's leaf certificate,
/// granting `entitlements` (the application identifier added) for one developer certificate.
struct ProvisioningDocument {
  std::string uuid = "6A1C0E52-7F3B-4B8E-A1D2-000000000001";
  std::string name = "Example Provisioning";
  std::optional<std::string> applicationIdentifier = "TEAM1.com.example.app";
  plist::Dictionary entitlements;
  plist::Array devices{plist::Value(kThisMachine)};
  bool allDevices = false;
  std::optional<plist::Date> expiration = daysFromNow(30);
  plist::Array developerCertificates{plist::Value(plist::Data(TestPki::shared().smimeLeaf().der))};

  plist::Dictionary dictionary() const {
    plist::Dictionary granted = entitlements;
    if (applicationIdentifier) {
      granted.set(QBInstalledProvisioningProfilesDictionaryApplicationIdentifierKey,
                  *applicationIdentifier);
    }
    plist::Dictionary d{{"UUID", plist::Value(uuid)},
                        {"Name", plist::Value(name)},
                        {"Version", plist::Value(1)},
                        {"AppIDName", plist::Value("Example")},
                        {"TeamName", plist::Value("Example Team")},
                        {"TeamIdentifier", plist::Array{plist::Value("TEAM1")}},
                        {"CreationDate", plist::Value(daysFromNow(-1))},
                        {"Entitlements", plist::Value(std::move(granted))},
                        {"DeveloperCertificates", plist::Value(developerCertificates)}};
    if (!devices.empty()) d.set("ProvisionedDevices", devices);
    if (allDevices) d.set("ProvisionsAllDevices", true);
    if (expiration) d.set("ExpirationDate", *expiration);
    return d;
  }

  /// Signed by `signer` (the leaf by default), the intermediate carried along.
  std::vector<std::uint8_t> signedBy(const TestIdentity* signer = nullptr) const {
    const TestPki& pki = TestPki::shared();
    auto xml = plist::writeXml(plist::Value(dictionary()));
    SignOptions options;
    options.extraCertificates = {&pki.intermediate()};
    return pki.sign(*xml, {signer != nullptr ? signer : &pki.leaf()}, options);
  }
  std::vector<std::uint8_t> bytes() const { return signedBy(); }
};

/// Makes the root's machine trust the PKI's root for provisioning and call itself
/// `kThisMachine` (or not name itself at all).
inline void configureMachine(const std::filesystem::path& root, bool withUUID = true) {
  writeFile(root / "etc/quorbis/provisioning-anchor.pem", TestPki::shared().root().certificatePem);
  if (withUUID) writeFile(root / "etc/quorbis/host-uuid", std::string(kThisMachine) + "\n");
}

}  // namespace qb::testing
