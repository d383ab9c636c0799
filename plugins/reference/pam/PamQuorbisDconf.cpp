// pam_quorbis_dconf: selects a user's managed dconf profile for their sessions.
//
// A user with settings of their own (installed for that user) has a dconf profile
// "/etc/dconf/profile/quorbis-user-<uid>" that names the user's database above the device's. At
// session open this module sets DCONF_PROFILE to it, so every program of the session (whatever
// started it: a display manager, a console or a remote login) reads those settings. Users
// without one are left alone, and nothing here ever fails a login.
//
//   session optional pam_quorbis_dconf.so [root=DIR]
//
// root= reads the profiles under DIR (a test or sandbox root); DCONF_PROFILE then names the file
// by its absolute path.
#include <security/pam_modules.h>
#include <security/pam_modutil.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

std::string rootOf(int argc, const char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "root=", 5) == 0 && argv[i][5] == '/') return argv[i] + 5;
  }
  return "/";
}

// Only a profile the super-user wrote, and no one else could have changed, is offered.
bool trustedProfile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

extern "C" {

PAM_EXTERN int pam_sm_open_session(pam_handle_t* pamh, int, int argc, const char** argv) {
  const char* user = nullptr;
  if (pam_get_user(pamh, &user, nullptr) != PAM_SUCCESS || user == nullptr || *user == '\0') {
    return PAM_IGNORE;
  }
  // libpam's own lookup: the entry lives as long as the PAM handle.
  const passwd* found = pam_modutil_getpwnam(pamh, user);
  if (found == nullptr) return PAM_IGNORE;
  const std::string name = "quorbis-user-" + std::to_string(found->pw_uid);
  std::string root = rootOf(argc, argv);
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  const std::string path = (root == "/" ? "" : root) + "/etc/dconf/profile/" + name;
  if (!trustedProfile(path)) return PAM_IGNORE;
  const std::string setting = "DCONF_PROFILE=" + (root == "/" ? name : path);
  return pam_putenv(pamh, setting.c_str()) == PAM_SUCCESS ? PAM_SUCCESS : PAM_IGNORE;
}

PAM_EXTERN int pam_sm_close_session(pam_handle_t*, int, int, const char**) { return PAM_SUCCESS; }

}  // extern "C"
