// One way to turn an OpenSSL object into its DER bytes, for the files of this layer.
#pragma once

#include <cstdint>
#include <vector>

namespace qb::platform::keychain {

/// The DER that `encode` (one of OpenSSL's i2d functions) gives for `value`; empty when it fails.
template <class T>
std::vector<std::uint8_t> derOf(int (*encode)(const T*, unsigned char**), const T* value) {
  std::vector<std::uint8_t> out;
  const int length = value != nullptr ? encode(value, nullptr) : 0;
  if (length <= 0) return out;
  out.resize(static_cast<std::size_t>(length));
  unsigned char* cursor = out.data();
  if (encode(value, &cursor) != length) out.clear();
  return out;
}

}  // namespace qb::platform::keychain
