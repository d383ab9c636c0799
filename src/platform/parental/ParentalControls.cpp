#include "platform/parental/ParentalControls.h"

#include <memory>

#include "platform/base/ProcessContext.h"

namespace qb::platform {

const ParentalControls& parentalControls() {
  return ProcessContext::process().service<const ParentalControls>(
      [] { return std::make_unique<const NoParentalControls>(); });
}

}  // namespace qb::platform
