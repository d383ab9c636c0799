// Binary property lists put together from binary property lists, without decoding them.
//
// A store that keeps its records in binary form answers a listing with one document holding all
// of them. Decoding every record only to encode it again costs time and a tree per record; the
// splicer copies each record's objects instead, renumbering their references, and adds the few
// objects that hold them together. What it writes reads back as the value the same records,
// decoded and written as one document, would give.
//
// A record is accepted only when every object it reaches is one the reader takes as it is
// (checked here: ranges, references, kinds, string contents, date ranges, nesting depth, cycles);
// otherwise it is refused, nothing is added, and the caller decides (decode it, or leave it out).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qb::plist {

/// Writes {key: [record, record, ...]} in binary form.
class BinaryArraySplicer {
 public:
  explicit BinaryArraySplicer(std::string_view key);
  ~BinaryArraySplicer();
  BinaryArraySplicer(const BinaryArraySplicer&) = delete;
  BinaryArraySplicer& operator=(const BinaryArraySplicer&) = delete;

  /// Appends `record`, a binary property list. With `replacedKey`, its top object must be a
  /// dictionary, and the value of that key becomes `replacement` (another binary property list):
  /// in the key's place when it is there, else as a last entry. False, with nothing appended,
  /// when either is refused (see above).
  bool append(std::span<const std::uint8_t> record, std::string_view replacedKey = {},
              std::span<const std::uint8_t> replacement = {});

  /// Room for records of about `recordBytes` in all, as stored, so that a large listing is
  /// written without its buffer growing (and being copied) on the way. Only a hint: more fit.
  void reserve(std::size_t recordBytes);

  /// How many records were appended.
  std::size_t count() const { return items_.size(); }

  /// The document. The splicer is spent afterwards.
  std::vector<std::uint8_t> finish();

 private:
  std::string key_;
  std::vector<std::uint8_t> out_;
  std::vector<std::uint64_t> offsets_;
  std::vector<std::uint64_t> items_;
  // The records taken apart, kept from one append to the next so that their tables are not made
  // again for every record.
  struct Sources;
  std::unique_ptr<Sources> sources_;
};

/// The number at `path` (a chain of dictionary keys from the top dictionary) of a binary property
/// list, read without decoding the rest; nothing when the path does not lead to an integer or a
/// real, or the bytes are no binary property list.
std::optional<double> binaryNumberAt(std::span<const std::uint8_t> bytes,
                                     std::span<const std::string_view> path);

}  // namespace qb::plist
