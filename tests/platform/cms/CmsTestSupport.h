// Shared by the CMS tests: a trust configuration that only the test's own anchors decide.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "platform/cms/Trust.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"

namespace qb::platform::cms::test {

inline std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline constexpr std::string_view kProfile =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>PayloadType"
    "</key><string>Configuration</string></dict></plist>\n";

/// Anchors: the test root only. No system store, so the machine's CAs decide nothing.
inline TrustConfiguration isolatedConfiguration(const qb::testing::TempDir& dir) {
  const auto& pki = qb::testing::TestPki::shared();
  qb::testing::writeFile(dir / "anchors/root.pem", pki.root().certificatePem);
  std::filesystem::create_directories(dir / "user-trust");
  TrustConfiguration configuration;
  configuration.useSystemStore = false;
  configuration.anchorFolder = (dir / "anchors").string();
  configuration.userTrustFolder = (dir / "user-trust").string();
  return configuration;
}

inline void writePrivateFile(const std::filesystem::path& path, const std::string& text,
                             mode_t mode) {
  qb::testing::writeFile(path, text);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

}  // namespace qb::platform::cms::test
