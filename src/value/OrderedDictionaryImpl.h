// The members of qb::plist::OrderedDictionary, included by the one source file of each value tree
// that instantiates it (after its value type is complete).
#pragma once

#include <quorbis/foundation/OrderedDictionary.h>

namespace qb::plist {

// Written out rather than defaulted: a defaulted member is inline, and would not be exported.
template <typename V>
OrderedDictionary<V>::OrderedDictionary() {}
template <typename V>
OrderedDictionary<V>::~OrderedDictionary() {}
template <typename V>
OrderedDictionary<V>::OrderedDictionary(const OrderedDictionary& other)
    : entries_(other.entries_), index_(other.index_) {}
template <typename V>
OrderedDictionary<V>::OrderedDictionary(OrderedDictionary&& other) noexcept
    : entries_(std::move(other.entries_)), index_(std::move(other.index_)) {
  // Resets entries and index together, so the source is left as an empty dictionary whose two
  // halves agree.
  other.clear();
}
template <typename V>
OrderedDictionary<V>& OrderedDictionary<V>::operator=(const OrderedDictionary& other) {
  if (this != &other) {
    entries_ = other.entries_;
    index_ = other.index_;
  }
  return *this;
}
template <typename V>
OrderedDictionary<V>& OrderedDictionary<V>::operator=(OrderedDictionary&& other) noexcept {
  // Without this test, a self-move would end in clear() and lose the contents.
  if (this != &other) {
    entries_ = std::move(other.entries_);
    index_ = std::move(other.index_);
    other.clear();
  }
  return *this;
}

// Goes through set, so a repeated key keeps its first position and takes the last value: {a:1,
// b:2, a:3} becomes {a:3, b:2}.
template <typename V>
OrderedDictionary<V>::OrderedDictionary(
    std::initializer_list<std::pair<std::string_view, V>> entries) {
  reserve(entries.size());
  for (const auto& [key, value] : entries) set(key, value);
}

// While the index is inactive the hash is ignored and the entries are scanned in order, which is
// why callers may pass 0 then.
template <typename V>
std::size_t OrderedDictionary<V>::positionOf(std::string_view key, std::uint32_t hash) const {
  if (index_.inactive()) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].key == key) return i;
    }
    return detail::PositionIndex::kNone;
  }
  // Different keys can share a hash, so the key itself is compared too.
  return index_.find(hash, [&](std::size_t i) { return entries_[i].key == key; });
}

// Expects an index with nothing in it, since it adds every entry without looking for earlier ones.
template <typename V>
void OrderedDictionary<V>::indexAll() {
  index_.reserve(entries_.capacity());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    index_.add(detail::PositionIndex::hashKey(entries_[i].key), i);
  }
}

template <typename V>
const V* OrderedDictionary<V>::find(std::string_view key) const {
  const std::uint32_t hash = index_.inactive() ? 0 : detail::PositionIndex::hashKey(key);
  const std::size_t i = positionOf(key, hash);
  return i == detail::PositionIndex::kNone ? nullptr : &entries_[i].value;
}

template <typename V>
V* OrderedDictionary<V>::find(std::string_view key) {
  // Dropping const is sound here because this overload runs on a non-const dictionary.
  return const_cast<V*>(std::as_const(*this).find(key));
}

// An existing key keeps its place in the order and a new one goes to the end. The returned
// reference points into the entry vector, so a later insertion or erase may invalidate it.
template <typename V>
V& OrderedDictionary<V>::set(std::string_view key, V value) {
  if (V* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  return appendUnique(std::string(key), std::move(value));
}

// The key must not be present yet. That is not checked, and a duplicate would break the lookup and
// the comparison, which both count on unique keys.
template <typename V>
V& OrderedDictionary<V>::appendUnique(std::string key, V value) {
  const std::size_t position = entries_.size();
  entries_.push_back(Entry{std::move(key), std::move(value)});
  if (!index_.inactive()) {
    // Hashes the stored key, because the parameter has been moved from.
    index_.add(detail::PositionIndex::hashKey(entries_.back().key), position);
  } else if (entries_.size() > kIndexFrom) {
    // The new entry is already in the vector, so this pass indexes it along with the older ones.
    indexAll();
  }
  return entries_.back().value;
}

template <typename V>
bool OrderedDictionary<V>::erase(std::string_view key) {
  const std::uint32_t hash = index_.inactive() ? 0 : detail::PositionIndex::hashKey(key);
  const std::size_t i = positionOf(key, hash);
  if (i == detail::PositionIndex::kNone) return false;
  // The index also lowers each position above i by one, matching the shift in the vector: erasing
  // position 1 of four turns 2 and 3 into 1 and 2.
  if (!index_.inactive()) index_.remove(hash, i);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  return true;
}

template <typename V>
void OrderedDictionary<V>::reserve(std::size_t n) {
  entries_.reserve(n);
  if (n > kIndexFrom) {
    if (index_.inactive()) {
      indexAll();
    } else {
      index_.reserve(n);
    }
  }
}

template <typename V>
void OrderedDictionary<V>::clear() {
  entries_.clear();
  index_.clear();
}

// Order does not count: {a, b} equals {b, a} when the values match. With equal sizes and unique
// keys, finding each of our keys in the other is enough, and no reverse pass is needed.
template <typename V>
bool OrderedDictionary<V>::operator==(const OrderedDictionary& other) const {
  if (entries_.size() != other.entries_.size()) return false;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    // Same order is the common case (a round trip); fall back to a lookup otherwise.
    const Entry& mine = entries_[i];
    const V* theirs = other.entries_[i].key == mine.key ? &other.entries_[i].value
                                                         : other.find(mine.key);
    if (theirs == nullptr || !(mine.value == *theirs)) return false;
  }
  return true;
}

}  // namespace qb::plist
