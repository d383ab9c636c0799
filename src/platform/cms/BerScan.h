// A light walk over the outer structure of a SignedData message, so its counts can be bounded
// before the full decoder parses (and pays for) every certificate in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qb::platform::cms {

struct SignedDataCounts {
  std::size_t certificates = 0;  ///< entries of the certificate set, whatever their kind
  std::size_t revocationLists = 0;
  std::size_t signers = 0;
};

/// The counts of a SignedData ContentInfo in DER or BER. Nothing when the bytes are not one, or
/// not one this walk can follow: the full decoder then decides, and reports what is wrong.
std::optional<SignedDataCounts> countSignedData(std::span<const std::uint8_t> bytes);

}  // namespace qb::platform::cms
