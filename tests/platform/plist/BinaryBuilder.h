// Assembles binary property lists from hand-written object bytes, so a test can state exactly
// which byte is wrong: the header, the objects in order, an offset table and a trailer whose
// fields can each be overridden.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace qb::testing {

using Bytes = std::vector<std::uint8_t>;

struct BinaryBuilder {
  BinaryBuilder() = default;
  explicit BinaryBuilder(std::vector<Bytes> objectBytes) : objects(std::move(objectBytes)) {}

  std::vector<Bytes> objects;
  unsigned offsetWidth = 1;
  unsigned refWidth = 1;
  std::uint64_t top = 0;
  std::optional<std::uint64_t> objectCount;  // default: objects.size()
  std::optional<std::uint64_t> tableOffset;  // default: where the table is written
  std::optional<std::uint64_t> firstOffset;  // replaces the first entry of the offset table

  static void putBig(Bytes& out, std::uint64_t v, unsigned width) {
    for (unsigned i = width; i-- > 0;) {
      out.push_back(i >= 8 ? 0 : static_cast<std::uint8_t>(v >> (8 * i)));
    }
  }

  Bytes build() const {
    Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::uint64_t> offsets;
    for (const Bytes& object : objects) {
      offsets.push_back(out.size());
      out.insert(out.end(), object.begin(), object.end());
    }
    const std::uint64_t table = out.size();
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      putBig(out, i == 0 && firstOffset ? *firstOffset : offsets[i], offsetWidth);
    }
    out.insert(out.end(), 6, 0);
    out.push_back(static_cast<std::uint8_t>(offsetWidth));
    out.push_back(static_cast<std::uint8_t>(refWidth));
    putBig(out, objectCount.value_or(objects.size()), 8);
    putBig(out, top, 8);
    putBig(out, tableOffset.value_or(table), 8);
    return out;
  }
};

/// A document of one object.
inline Bytes singleObject(Bytes object) { return BinaryBuilder{{std::move(object)}}.build(); }

}  // namespace qb::testing
