/*
 * Supplies the process's parental controls, trying malcontent first and falling back to an object
 * that allows every launch, so callers get a reference and need no null check.
 */
#include "platform/parental/ParentalControls.h"

#include <memory>

#include "platform/base/ProcessContext.h"
#include "platform/parental/MalcontentParentalControls.h"

namespace qb::platform {

const ParentalControls& parentalControls() {
  return ProcessContext::process().service<const ParentalControls>(
      []() -> std::unique_ptr<const ParentalControls> {
        if (std::unique_ptr<ParentalControls> malcontent = MalcontentParentalControls::open()) {
          return malcontent;
        }
        return std::make_unique<const NoParentalControls>();
      });
}

}  // namespace qb::platform
