// Soak counts: the defaults are what CI runs; QUORBIS_SOAK_SCALE multiplies them for long runs
// by hand.
#pragma once

#include <cstdlib>

namespace qb::agentd::testing {

inline int soakScaled(int base) {
  const char* scale = std::getenv("QUORBIS_SOAK_SCALE");
  const long factor = scale != nullptr ? std::strtol(scale, nullptr, 10) : 1;
  return base * static_cast<int>(factor > 0 ? factor : 1);
}

}  // namespace qb::agentd::testing
