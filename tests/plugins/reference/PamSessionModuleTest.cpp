// The PAM session module through libpam itself, with a service configuration of the test's own:
// a user's managed dconf profile is selected only when the super-user wrote it.
#include <gtest/gtest.h>
#include <security/pam_appl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

int noConversation(int, const pam_message**, pam_response**, void*) { return PAM_CONV_ERR; }

class PamSessionModule : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "pam.d");
    qb::testing::writeFile(root_ / "pam.d/quorbis-test", std::string("session required ") +
                                                             QUORBIS_PAM_DCONF_MODULE +
                                                             " root=" + root_.string() + "\n");
  }

  // DCONF_PROFILE as the session of `user` gets it, or nothing.
  std::optional<std::string> sessionProfile(const char* user) {
    pam_conv conversation{noConversation, nullptr};
    pam_handle_t* pamh = nullptr;
    EXPECT_EQ(
        pam_start_confdir("quorbis-test", user, &conversation, (root_ / "pam.d").c_str(), &pamh),
        PAM_SUCCESS);
    std::optional<std::string> value;
    if (pam_open_session(pamh, 0) == PAM_SUCCESS) {
      if (const char* set = pam_getenv(pamh, "DCONF_PROFILE")) value = set;
      pam_close_session(pamh, 0);
    }
    pam_end(pamh, PAM_SUCCESS);
    return value;
  }

  qb::testing::TempRoot root_{"qbpam"};
};

TEST_F(PamSessionModule, SelectsOnlyATrustedProfileOfTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "the profiles are root's";
  const fs::path profile = root_ / "etc/dconf/profile/quorbis-user-65534";
  // Without a profile the session is left alone (and opens all the same).
  EXPECT_EQ(sessionProfile("nobody"), std::nullopt);

  qb::testing::writeFile(profile, "user-db:user\nsystem-db:quorbis-user-65534\n");
  ::chmod(profile.c_str(), 0644);
  EXPECT_EQ(sessionProfile("nobody"), profile.string());
  // Another user's profile is not theirs.
  EXPECT_EQ(sessionProfile("root"), std::nullopt);

  // A profile anyone could have changed, or a link, is not taken.
  ::chmod(profile.c_str(), 0666);
  EXPECT_EQ(sessionProfile("nobody"), std::nullopt);
  fs::remove(profile);
  fs::create_symlink("/etc/passwd", profile);
  EXPECT_EQ(sessionProfile("nobody"), std::nullopt);
}

}  // namespace
