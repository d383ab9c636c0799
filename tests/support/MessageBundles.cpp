/*
 * Fills a test root from the source tree's resources and switches LC_ALL for a scope, resetting
 * the message tables after each switch.
 */
#include "support/MessageBundles.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <system_error>

#include "foundation/errors/MessageTables.h"

namespace qb::testing {

void installMessageBundles(const std::filesystem::path& root) {
  std::error_code error;
  std::filesystem::create_directories(root, error);
  std::filesystem::copy(
      std::filesystem::path(QUORBIS_SOURCE_DIR) / "resources", root,
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing,
      error);
  EXPECT_FALSE(error) << "cannot copy the message bundles into " << root << ": " << error.message();
}

ScopedMessageEnvironment::ScopedMessageEnvironment(const std::string& locale) {
  // The value is copied because the setenv below may invalidate the pointer. If the variable was
  // unset, the optional stays empty and the destructor removes the variable instead of leaving it
  // blank.
  if (const char* value = std::getenv("LC_ALL")) {
    previousLocale_ = value;
  }
  ::setenv("LC_ALL", locale.c_str(), 1);
  detail::resetMessageTablesForTesting();
}

ScopedMessageEnvironment::~ScopedMessageEnvironment() {
  if (previousLocale_) {
    ::setenv("LC_ALL", previousLocale_->c_str(), 1);
  } else {
    ::unsetenv("LC_ALL");
  }
  detail::resetMessageTablesForTesting();
}

}  // namespace qb::testing
