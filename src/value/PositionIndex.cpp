#include <quorbis/foundation/OrderedDictionary.h>

#include <functional>

namespace qb::plist::detail {

std::uint32_t PositionIndex::hashKey(std::string_view key) {
  const std::size_t h = std::hash<std::string_view>{}(key);
  return static_cast<std::uint32_t>(h ^ (static_cast<std::uint64_t>(h) >> 32));
}

void PositionIndex::reserve(std::size_t n) {
  // At most half full, so that probes stay short.
  std::size_t wanted = 16;
  while (wanted < 2 * n) wanted *= 2;
  if (wanted > slots_.size()) grow(wanted);
}

void PositionIndex::grow(std::size_t slotCount) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(slotCount, Slot{});
  for (const Slot& slot : old) {
    if (slot.position != 0) place(slot);
  }
}

void PositionIndex::place(Slot slot) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = slot.hash & mask;
  while (slots_[i].position != 0) i = (i + 1) & mask;
  slots_[i] = slot;
}

void PositionIndex::add(std::uint32_t hash, std::size_t position) {
  if (2 * (used_ + 1) > slots_.size()) grow(slots_.empty() ? 16 : 2 * slots_.size());
  place(Slot{static_cast<std::uint32_t>(position + 1), hash});
  ++used_;
}

void PositionIndex::remove(std::uint32_t hash, std::size_t position) {
  const std::size_t mask = slots_.size() - 1;
  const auto wanted = static_cast<std::uint32_t>(position + 1);
  std::size_t hole = hash & mask;
  while (slots_[hole].position != wanted) {
    if (slots_[hole].position == 0) return;  // not indexed
    hole = (hole + 1) & mask;
  }
  // Backward-shift deletion: pull later members of the probe run into the hole, so that no probe
  // stops early at it.
  for (std::size_t next = (hole + 1) & mask; slots_[next].position != 0; next = (next + 1) & mask) {
    const std::size_t home = slots_[next].hash & mask;
    // The slot at `next` may move into the hole when its home is not cyclically in (hole, next].
    const bool homeInRun = hole < next ? (home > hole && home <= next) : (home > hole || home <= next);
    if (!homeInRun) {
      slots_[hole] = slots_[next];
      hole = next;
    }
  }
  slots_[hole] = Slot{};
  --used_;
  for (Slot& slot : slots_) {
    if (slot.position > wanted) --slot.position;
  }
}

}  // namespace qb::plist::detail
