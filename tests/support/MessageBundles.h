// Message bundles for tests: a file-system root that has them (or lacks them) and a locale.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qb::testing {

/// Copies the library's message bundles (the `resources/` tree) into `root`, as an installation
/// under that root would.
void installMessageBundles(const std::filesystem::path& root);

/// For its lifetime, the file-system root is `root` and LC_ALL is `locale`; the message tables
/// are read afresh on entry and again after the previous root and locale are restored.
class ScopedMessageEnvironment {
 public:
  ScopedMessageEnvironment(const std::filesystem::path& root, const std::string& locale);
  ~ScopedMessageEnvironment();
  ScopedMessageEnvironment(const ScopedMessageEnvironment&) = delete;
  ScopedMessageEnvironment& operator=(const ScopedMessageEnvironment&) = delete;

 private:
  std::string previousRoot_;
  std::optional<std::string> previousLocale_;
};

}  // namespace qb::testing
