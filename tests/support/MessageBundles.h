// Message bundles for tests: a file-system root that has them (or lacks them) and a locale.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qb::testing {

/// Copies the library's message bundles (the `resources/` tree) into `root`, as an installation
/// under that root would.
void installMessageBundles(const std::filesystem::path& root);

/// For its lifetime LC_ALL is `locale`; the message tables are read afresh, under the root in use
/// (a `TempRoot`'s), on entry and again after the previous locale is restored.
class ScopedMessageEnvironment {
 public:
  explicit ScopedMessageEnvironment(const std::string& locale);
  ~ScopedMessageEnvironment();
  ScopedMessageEnvironment(const ScopedMessageEnvironment&) = delete;
  ScopedMessageEnvironment& operator=(const ScopedMessageEnvironment&) = delete;

 private:
  std::optional<std::string> previousLocale_;
};

}  // namespace qb::testing
