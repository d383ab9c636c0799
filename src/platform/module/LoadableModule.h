// Loadable modules: shared objects opened at run time (dlopen), and the check that a module file
// is fit to be loaded at all.
#pragma once

#include <quorbis/foundation/Expected.h>

#include <string>

namespace qb::platform {

/// An opened module. Modules stay loaded for the rest of the process (their code may be running
/// on other threads, and their static objects live until exit), so there is no close.
class LoadableModule {
 public:
  /// Opens `path` with every symbol bound now, so a module missing one of its own dependencies
  /// fails here, not at its first call. The error is the loader's message.
  ///
  /// Before loading, the file and its folder are checked: the file must be a regular file, owned
  /// by the super-user (or by the user the process runs as), and neither may be writable by group
  /// or others. Code that someone else could have replaced is never run.
  static Expected<LoadableModule, std::string> open(const std::string& path);

  /// The address of an exported symbol, or null when the module has none of that name.
  void* symbol(const char* name) const;

 private:
  explicit LoadableModule(void* handle) : handle_(handle) {}
  void* handle_;
};

/// The file check of `open` on its own: an empty string when `path` may be loaded, else why not.
std::string moduleFileProblem(const std::string& path);

}  // namespace qb::platform
