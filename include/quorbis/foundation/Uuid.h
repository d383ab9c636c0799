/// \file A UUID: sixteen bytes, compared by value. Property lists have no UUID kind; UUIDs travel
/// in them as strings in the canonical form that `ZEVExtensions::stringWithCFUUID` gives.
#pragma once

#include <array>
#include <cstdint>

namespace qb {

struct Uuid {
  /// In the order they are written, the first byte first.
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const Uuid&) const = default;
};

}  // namespace qb
