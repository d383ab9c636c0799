/*
 * Opens shared objects at run time, but first looks at the ownership and write permissions of the
 * file and its folder. A problem found there ends the attempt before the loader is called, since
 * loading already runs the module's initialisers.
 */
#include "platform/module/LoadableModule.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qb::platform {

namespace {

std::string unsafe(const struct stat& st, const char* what) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return std::string(what) + " has an untrusted owner";
  // Mode 0755 passes; 0775 is refused for its group write bit.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::string(what) + " is writable by others";
  }
  return {};
}

}  // namespace

std::string moduleFileProblem(const std::string& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return std::strerror(errno);
  if (!S_ISREG(file.st_mode)) return "not a regular file";
  if (auto problem = unsafe(file, "the module"); !problem.empty()) return problem;
  const auto slash = path.rfind('/');
  // "/opt/mods/a.so" gives "/opt/mods"; "/a.so" gives "/", where cutting at the slash would leave
  // nothing.
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat dir {};
  if (::stat(folder.c_str(), &dir) != 0) return std::strerror(errno);
  return unsafe(dir, "the module's folder");
}

Expected<LoadableModule, std::string> LoadableModule::open(const std::string& path) {
  if (auto problem = moduleFileProblem(path); !problem.empty()) {
    return Unexpected(path + ": " + problem);
  }
  ::dlerror();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    // Copies the loader's text, which a later dl call may overwrite.
    return Unexpected(std::string(why != nullptr ? why : "cannot load"));
  }
  return LoadableModule(handle);
}

void* LoadableModule::symbol(const char* name) const {
  ::dlerror();
  return ::dlsym(handle_, name);
}

}  // namespace qb::platform
