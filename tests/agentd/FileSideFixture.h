// Shared pieces of the file-side tests: a temporary root made the process's file-system root, and
// a profile store held in a table.
#pragma once

#include <gtest/gtest.h>
#include <quorbis/foundation/PlistValue.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agentd/ProfileSource.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace qb::agentd::testing {

class TableProfileSource : public ProfileSource {
 public:
  std::map<std::string, std::vector<plist::Dictionary>, std::less<>> byGuid;
  bool failing = false;

  Expected<std::vector<plist::Dictionary>, std::error_code> profilesForUser(
      std::string_view userGuid) override {
    if (failing) return Unexpected(std::make_error_code(std::errc::io_error));
    auto it = byGuid.find(userGuid);
    return it == byGuid.end() ? std::vector<plist::Dictionary>{} : it->second;
  }
  Expected<std::vector<plist::Dictionary>, std::error_code> deviceProfiles() override {
    return profilesForUser("_computerlevel");
  }
  Expected<bool, std::error_code> anyProfileInstalled() override {
    if (failing) return Unexpected(std::make_error_code(std::errc::io_error));
    for (const auto& [guid, list] : byGuid) {
      if (!list.empty()) return true;
    }
    return false;
  }
};

/// A temporary root used as the file-system root for the test's life.
class RootedTest : public ::testing::Test {
 protected:
  std::filesystem::path settings() const { return root_ / "var/db/Quorbis/Settings"; }
  std::filesystem::path managed() const { return root_ / "Library/Managed Preferences"; }

  qb::testing::TempRoot root_;
  qb::testing::TempDir outside_;

 private:
};

}  // namespace qb::agentd::testing
