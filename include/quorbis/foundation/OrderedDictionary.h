/// \file The ordered dictionary behind both value trees (property-list values and archive objects),
/// and the position index that finds its keys, and the members of sets, in constant time.
///
/// Entries stay in insertion order, so walking a dictionary is deterministic. Keys are unique:
/// `set` replaces in place. Small dictionaries (most of them) are scanned; from `kIndexFrom`
/// entries on, a hash index of positions keeps lookups, inserts and equality linear in the whole,
/// however many keys a peer sends.
#pragma once

#include <quorbis/foundation/Export.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb::plist {

namespace detail {

/// Positions into a sequence that its owner keeps, found by a 32-bit hash of each element. Open
/// addressing with linear probing; a slot holds a position and the element's hash, so growing never
/// needs the elements. The owner tells the index about every change of the sequence.
class QB_EXPORT PositionIndex {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  /// True while nothing is indexed; owners then scan.
  bool inactive() const { return slots_.empty(); }
  void clear() {
    slots_.clear();
    used_ = 0;
  }
  /// Room for `n` positions without growing.
  void reserve(std::size_t n);

  /// The first position with this hash for which `matches(position)` holds, or kNone.
  template <typename Matches>
  std::size_t find(std::uint32_t hash, Matches&& matches) const {
    if (slots_.empty()) return kNone;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.position == 0) return kNone;
      if (slot.hash == hash && matches(std::size_t{slot.position - 1})) return slot.position - 1;
    }
  }
  /// Records `position` (a new element at the end of the sequence) under `hash`.
  void add(std::uint32_t hash, std::size_t position);
  /// Forgets `position`, whose element had `hash`, and moves every later position down by one, as
  /// the sequence does when the element is erased.
  void remove(std::uint32_t hash, std::size_t position);

  /// The index's hash of a string key.
  static std::uint32_t hashKey(std::string_view key);

 private:
  struct Slot {
    std::uint32_t position = 0;  // position + 1; 0 is an empty slot
    std::uint32_t hash = 0;
  };
  void grow(std::size_t slotCount);
  void place(Slot slot);

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

}  // namespace detail

/// One entry of an ordered dictionary.
template <typename V>
struct OrderedEntry {
  std::string key;
  V value;
};

/// String keys to values of type V, in insertion order. Keys are unique: `set` replaces, and a
/// replaced key keeps its place. Equality ignores the order.
///
/// The library defines the members once for each value tree, so that V may still be incomplete
/// where a dictionary of it is declared.
template <typename V>
class QB_EXPORT OrderedDictionary {
 public:
  using Entry = OrderedEntry<V>;
  using iterator = typename std::vector<Entry>::iterator;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  /// Dictionaries of more entries than this are indexed.
  static constexpr std::size_t kIndexFrom = 8;

  OrderedDictionary();
  ~OrderedDictionary();
  OrderedDictionary(const OrderedDictionary&);
  OrderedDictionary(OrderedDictionary&&) noexcept;
  OrderedDictionary& operator=(const OrderedDictionary&);
  OrderedDictionary& operator=(OrderedDictionary&&) noexcept;
  /// A key given twice keeps its first place and takes the last value.
  OrderedDictionary(std::initializer_list<std::pair<std::string_view, V>> entries);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  // Iterators give the entries to change their values; a key must not be changed through them.
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }

  /// The value of `key`, or null when absent.
  const V* find(std::string_view key) const;
  V* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  /// Inserts or replaces; a replaced key keeps its place.
  V& set(std::string_view key, V value);
  /// Appends without looking for an existing key. For readers that have already made sure the key
  /// is new; anything else uses `set`.
  V& appendUnique(std::string key, V value);
  /// Removes `key`; false when it was absent. The entries after it keep their order.
  bool erase(std::string_view key);
  void reserve(std::size_t n);
  void clear();

  /// Same keys with equal values; order does not matter.
  bool operator==(const OrderedDictionary& other) const;

  // Typed reads: null when the key is absent or holds another kind.
  const std::string* getString(std::string_view key) const {
    const V* v = find(key);
    return v != nullptr ? v->asString() : nullptr;
  }
  auto getDictionary(std::string_view key) const {
    const V* v = find(key);
    return v != nullptr ? v->asDictionary() : nullptr;
  }
  auto getArray(std::string_view key) const {
    const V* v = find(key);
    return v != nullptr ? v->asArray() : nullptr;
  }

 private:
  std::size_t positionOf(std::string_view key, std::uint32_t hash) const;
  void indexAll();

  std::vector<Entry> entries_;
  detail::PositionIndex index_;
};

}  // namespace qb::plist
