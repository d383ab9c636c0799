/*
 * Builds a binary property list whose top dictionary has one key over an array of records, copying
 * the records in encoded form instead of decoding them into values. A Source takes one list apart:
 * it measures each object, then checks the tree from the top object down.
 * BinaryArraySplicer::append copies those objects behind the ones already written, shifting each
 * reference by the number of objects before them, and can point one dictionary entry at the top
 * object of a second list. finish closes the document, so it comes after the last append.
 * binaryNumberAt uses the same Source to follow a path of keys to a number.
 */
#include "platform/plist/BinarySplice.h"

#include <quorbis/foundation/PlistCodec.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "platform/plist/BinaryFormat.h"
#include "platform/plist/Unicode.h"

namespace qb::plist {
namespace {

using namespace binary;

// References in what the splicer writes are all four bytes wide.
constexpr unsigned kRefWidth = 4;

// A record sits two levels down in the document: the top dictionary, then the array.
constexpr std::size_t kRecordDepth = 2;

// One object: where its contents start, how many elements or bytes it has, where it ends.
struct Extent {
  // Elements of an array, key and value pairs of a dictionary, two-byte units of UTF-16 text,
  // bytes of data or ASCII text. It stays 0 for kinds of fixed width.
  std::uint64_t count = 0;
  std::size_t payload = 0;
  // One past the last byte: end - payload is the length of the contents, end - offset(ref) that of
  // the object with its marker.
  std::size_t end = 0;
};

bool isContainer(std::uint8_t type) { return type == kArray || type == kDictionary; }

// A binary property list taken apart as far as copying it needs.
class Source {
 public:
  // Measures every object, even one that nothing refers to, because append copies a list whole, by
  // object number; a single unsupported object therefore refuses the list. Pointers into `bytes`
  // are kept, so the bytes must outlive the use of this Source. After a true result the accessors
  // below need no bounds checks for a ref below count().
  bool parse(std::span<const std::uint8_t> bytes) {
    base_ = bytes.data();
    size_ = bytes.size();
    if (size_ < kMagicSize + 1 + kTrailerSize || std::memcmp(base_, kMagic, kMagicSize) != 0) {
      return false;
    }
    const std::uint8_t* t = base_ + size_ - kTrailerSize;
    offsetWidth_ = t[6];
    refWidth_ = t[7];
    count_ = readBigEndian(t + 8, 8);
    top_ = readBigEndian(t + 16, 8);
    const std::uint64_t table = readBigEndian(t + 24, 8);
    if (offsetWidth_ < 1 || offsetWidth_ > 8 || refWidth_ < 1 || refWidth_ > 8) return false;
    if (count_ == 0 || top_ >= count_ || table <= kMagicSize) return false;
    const std::size_t trailer = size_ - kTrailerSize;
    // Dividing the room rather than multiplying the count cannot overflow, and it bounds the
    // tables sized from the count by the length of the input.
    if (table > trailer || count_ > (trailer - table) / offsetWidth_) return false;
    table_ = base_ + table;
    objectEnd_ = static_cast<std::size_t>(table);
    extents_.resize(static_cast<std::size_t>(count_));
    checked_ = false;
    for (std::uint64_t i = 0; i < count_; ++i) {
      if (!measure(i)) return false;
    }
    return true;
  }

  std::uint64_t count() const { return count_; }
  std::uint64_t top() const { return top_; }
  // This is the high nibble alone, so a date comes back as 0x30 and does not equal kDate (0x33).
  std::uint8_t type(std::uint64_t ref) const { return marker(ref) & 0xF0; }
  std::uint8_t marker(std::uint64_t ref) const { return base_[offset(ref)]; }
  const Extent& extent(std::uint64_t ref) const { return extents_[ref]; }
  std::size_t offset(std::uint64_t ref) const {
    return static_cast<std::size_t>(readBigEndian(table_ + ref * offsetWidth_, offsetWidth_));
  }
  const std::uint8_t* at(std::size_t offset) const { return base_ + offset; }
  // A dictionary stores all its keys before all its values. With three entries, indices 0 to 2 are
  // keys and 3 to 5 values, so the value of key k is at count + k.
  std::uint64_t ref(std::uint64_t container, std::uint64_t index) const {
    return readBigEndian(base_ + extents_[container].payload + index * refWidth_, refWidth_);
  }

  // Whether the object `ref` and everything it reaches reads back as it is, within `room` more
  // levels of nesting.
  bool valid(std::uint64_t ref, std::size_t room) {
    // Set up on the first call after parse, so callers that only read extents do not pay for it. A
    // failed check leaves its path marked as current, so parse must run again before the next
    // question.
    if (!checked_) {
      state_.assign(static_cast<std::size_t>(count_), 0);
      height_.assign(static_cast<std::size_t>(count_), 0);
      checked_ = true;
    }
    return check(ref, room);
  }

  // The bytes `copy` writes for this record: objects as they are, containers with four-byte
  // references, and with `added` one entry more in the top dictionary.
  std::size_t copiedSize(bool added) const;

 private:
  // The extent of object `ref`, with its references in range; false for a kind the splicer does
  // not take.
  bool measure(std::uint64_t ref) {
    const std::uint64_t off = readBigEndian(table_ + ref * offsetWidth_, offsetWidth_);
    if (off < kMagicSize || off >= objectEnd_) return false;
    const std::size_t o = static_cast<std::size_t>(off);
    const std::uint8_t m = base_[o];
    const std::uint8_t type = m & 0xF0;
    const std::uint8_t info = m & 0x0F;
    Extent& e = extents_[ref];
    e = Extent{};  // the tables are reused from record to record
    e.payload = o + 1;
    std::uint64_t bytes = 0;
    switch (type) {
      case 0x00:
        if (m != kNull && m != kFalse && m != kTrue) return false;
        break;
      case kInteger:
        // Sixteen-byte integers are refused here although the reader takes those that fit; what
        // passes has at most 8 bytes.
        if (info > 3) return false;
        bytes = 1u << info;
        break;
      case kReal:
        if (info != 2 && info != 3) return false;
        bytes = 1u << info;
        break;
      case 0x30:
        if (m != kDate) return false;
        bytes = 8;
        break;
      case kData:
      case kAsciiString:
      case kUtf16String:
      case kArray:
      case kDictionary: {
        if (!sizeOf(o, e)) return false;
        const std::uint64_t unit = type == kUtf16String  ? 2
                                   : type == kArray      ? refWidth_
                                   : type == kDictionary ? 2u * refWidth_
                                                         : 1;
        // Compared by division so that count * unit below cannot overflow. With two-byte
        // references a dictionary entry takes 4 bytes, so 10 bytes left hold at most 2 entries.
        if (e.count > (objectEnd_ - e.payload) / unit) return false;
        bytes = e.count * unit;
        break;
      }
      default:
        return false;  // sets, fill bytes, UIDs and unknown kinds
    }
    // For the fixed-width kinds this is the only length check. The payload never starts past
    // objectEnd_, so the subtraction cannot wrap.
    if (bytes > objectEnd_ - e.payload) return false;
    e.end = e.payload + static_cast<std::size_t>(bytes);
    if (isContainer(type)) {
      const std::uint64_t refs = type == kDictionary ? 2 * e.count : e.count;
      // Checked once here, so that whatever ref() returns can index the tables directly.
      for (std::uint64_t i = 0; i < refs; ++i) {
        if (readBigEndian(base_ + e.payload + i * refWidth_, refWidth_) >= count_) return false;
      }
    }
    return true;
  }

  bool sizeOf(std::size_t o, Extent& e) const {
    const std::uint8_t info = base_[o] & 0x0F;
    if (info != kSizeFollows) {
      e.count = info;
      return true;
    }
    const std::size_t at = o + 1;
    if (at >= objectEnd_) return false;
    const std::uint8_t m = base_[at];
    if ((m & 0xF0) != kInteger || (m & 0x0F) > 3) return false;
    const unsigned width = 1u << (m & 0x0F);
    if (objectEnd_ - at - 1 < width) return false;
    e.count = readBigEndian(base_ + at + 1, width);
    e.payload = at + 1 + width;
    return true;
  }

  // Walks depth first and remembers each finished object with its height, so a shared object is
  // walked once however many paths lead to it. Room counts the object's own level: one of height 2
  // fits only where room is at least 3.
  bool check(std::uint64_t ref, std::size_t room) {
    if (state_[ref] == 2) return height_[ref] < room;
    if (state_[ref] == 1 || room == 0) return false;  // a cycle, or nested too deep
    const Extent& e = extents_[ref];
    const std::uint8_t m = marker(ref);
    switch (m & 0xF0) {
      // Strings and dates are later copied as raw bytes, so contents the reader would refuse have
      // to be caught here. The converted UTF-8 text is thrown away.
      case kAsciiString:
        if (!unicode::isAscii({base_ + e.payload, e.end - e.payload})) return false;
        break;
      case kUtf16String:
        scratch_.clear();
        if (!unicode::appendUtf16AsUtf8({base_ + e.payload, e.end - e.payload},
                                        unicode::ByteOrder::BigEndian, scratch_)) {
          return false;
        }
        break;
      case 0x30: {
        const std::uint64_t raw = readBigEndian(base_ + e.payload, 8);
        double seconds;
        std::memcpy(&seconds, &raw, sizeof(seconds));
        if (!isRepresentableDate(seconds)) return false;
        break;
      }
      default:
        break;
    }
    std::size_t height = 0;
    if (isContainer(m & 0xF0)) {
      // Marked before descending, so a descendant that refers back here meets state 1 and fails
      // instead of recursing without end.
      state_[ref] = 1;
      const bool dictionary = (m & 0xF0) == kDictionary;
      const std::uint64_t refs = dictionary ? 2 * e.count : e.count;
      for (std::uint64_t i = 0; i < refs; ++i) {
        const std::uint64_t child = this->ref(ref, i);
        if (dictionary && i < e.count) {
          const std::uint8_t keyType = type(child);
          if (keyType != kAsciiString && keyType != kUtf16String) return false;
        }
        if (!check(child, room - 1)) return false;
        // A scalar has height 0, an array of scalars 1, an array holding that array 2.
        height = std::max(height, height_[child] + 1);
      }
    }
    state_[ref] = 2;
    height_[ref] = height;
    return true;
  }

  const std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
  unsigned offsetWidth_ = 0;
  unsigned refWidth_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t top_ = 0;
  const std::uint8_t* table_ = nullptr;
  // Where the offset table starts; no object may reach past it.
  std::size_t objectEnd_ = 0;
  std::vector<Extent> extents_;
  std::vector<std::uint8_t> state_;  // 0 unseen, 1 on the current path, 2 checked
  std::vector<std::size_t> height_;
  bool checked_ = false;
  std::string scratch_;
};

// One byte below 15, otherwise the marker, an integer marker and 1, 2, 4 or 8 bytes of count. For
// 300, one byte is too few and two are enough, so the result is 4. Stopping at log 3 avoids a
// shift by 64 bits.
std::size_t markerSize(std::uint64_t count) {
  if (count < kSizeFollows) return 1;
  unsigned log = 0;
  while (log < 3 && count >> (8u << log) != 0) ++log;
  return 2 + (std::size_t{1} << log);
}

// Must agree to the byte with the copy in append, which writes through a raw pointer into exactly
// this much room. A dictionary of 14 entries with one added has 15, so its marker takes 3 bytes
// and its references 2 * 15 * 4 = 120, 123 in all.
std::size_t Source::copiedSize(bool added) const {
  std::size_t total = 0;
  for (std::uint64_t i = 0; i < count_; ++i) {
    const Extent& e = extents_[i];
    const std::uint8_t kind = type(i);
    if (!isContainer(kind)) {
      total += e.end - offset(i);
      continue;
    }
    const std::uint64_t entries = e.count + (added && i == top_ ? 1 : 0);
    total += markerSize(entries) + (kind == kDictionary ? 2 : 1) * entries * kRefWidth;
  }
  return total;
}

std::uint8_t* putBigEndian(std::uint8_t* p, std::uint64_t value, unsigned width) {
  for (unsigned i = width; i-- > 0;) *p++ = static_cast<std::uint8_t>(value >> (8 * i));
  return p;
}

// A marker of `type` with `count` in its low nibble, or followed by the count as an integer
// (markerSize bytes in all).
std::uint8_t* putMarker(std::uint8_t* p, std::uint8_t type, std::uint64_t count) {
  if (count < kSizeFollows) {
    *p++ = static_cast<std::uint8_t>(type | count);
    return p;
  }
  *p++ = static_cast<std::uint8_t>(type | kSizeFollows);
  unsigned log = 0;
  while (log < 3 && count >> (8u << log) != 0) ++log;
  *p++ = static_cast<std::uint8_t>(kInteger | log);
  return putBigEndian(p, count, 1u << log);
}

// The same at the end of `out`.
void putBigEndian(std::vector<std::uint8_t>& out, std::uint64_t value, unsigned width) {
  const std::size_t at = out.size();
  out.resize(at + width);
  putBigEndian(out.data() + at, value, width);
}

void putMarker(std::vector<std::uint8_t>& out, std::uint8_t type, std::uint64_t count) {
  const std::size_t at = out.size();
  out.resize(at + markerSize(count));
  putMarker(out.data() + at, type, count);
}

// Whether the dictionary key `ref` of `source` is `key`, an ASCII text, in either string form.
bool keyEquals(const Source& source, std::uint64_t ref, std::string_view key) {
  const Extent& e = source.extent(ref);
  const std::uint8_t* p = source.at(e.payload);
  if (source.type(ref) == kAsciiString) {
    return e.end - e.payload == key.size() && std::memcmp(p, key.data(), key.size()) == 0;
  }
  if (source.type(ref) != kUtf16String || e.end - e.payload != 2 * key.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Each unit must be a zero byte and then the character: "id" matches 00 69 00 64.
    if (p[2 * i] != 0 || p[2 * i + 1] != static_cast<std::uint8_t>(key[i])) return false;
  }
  return true;
}

}  // namespace

// Kept between calls so that the tables inside keep their capacity from one record to the next.
struct BinaryArraySplicer::Sources {
  Source item;
  Source value;
};

BinaryArraySplicer::BinaryArraySplicer(std::string_view key)
    : key_(key), sources_(std::make_unique<Sources>()) {
  // With the magic in place first, a position in out_ is also the offset in the finished document.
  out_.assign(kMagic, kMagic + kMagicSize);
}

// Defined here because destroying the unique_ptr needs the complete Sources type.
BinaryArraySplicer::~BinaryArraySplicer() = default;

void BinaryArraySplicer::reserve(std::size_t recordBytes) {
  // A copied record is larger than the stored one by its wider references (a quarter for the
  // records the store keeps); an object takes a few dozen bytes.
  try {
    out_.reserve(out_.size() + recordBytes + recordBytes / 2);
    offsets_.reserve(offsets_.size() + recordBytes / 16);
  } catch (const std::length_error&) {
    // Room the system will not give is left to grow as records come.
  } catch (const std::bad_alloc&) {
  }
}

// Every refusal comes before the first byte is written, so a false result leaves the document as
// it was and further records can follow. An empty `replacedKey` means a plain copy, and
// `replacement` is then not looked at.
bool BinaryArraySplicer::append(std::span<const std::uint8_t> record, std::string_view replacedKey,
                                std::span<const std::uint8_t> replacement) {
  const std::size_t room = ReadLimits{}.maxDepth - kRecordDepth;
  Source& item = sources_->item;
  if (!item.parse(record) || !item.valid(item.top(), room)) return false;
  const bool replacing = !replacedKey.empty();
  Source& value = sources_->value;
  if (replacing) {
    if (item.type(item.top()) != kDictionary) return false;
    // The replacement hangs one level below the record's dictionary, hence one level less room.
    if (!value.parse(replacement) || !value.valid(value.top(), room - 1)) return false;
  }
  // Object numbers are positions in offsets_. With 10 objects written, a record of 5 and a
  // replacement of 2, the record gets 10 to 14, the replacement 15 and 16, and the key string 17.
  const std::uint64_t base = offsets_.size();
  const std::uint64_t valueBase = base + item.count();
  const std::uint64_t keyObject = valueBase + (replacing ? value.count() : 0);
  if (keyObject + 1 > std::numeric_limits<std::uint32_t>::max()) return false;

  // Where the replaced key sits in the record's dictionary; with `added`, it is not there yet.
  std::uint64_t found = 0;
  bool added = false;
  if (replacing) {
    const std::uint64_t top = item.top();
    const std::uint64_t entries = item.extent(top).count;
    found = entries;
    for (std::uint64_t k = 0; k < entries; ++k) {
      // Matches the reader, where the last value of a repeated key wins; replacing an earlier one
      // would have no effect.
      if (keyEquals(item, item.ref(top, k), replacedKey)) found = k;  // the last one counts
    }
    added = found == entries;
  }

  // Each record is written in one piece of the buffer, sized first.
  auto copy = [&](const Source& source, std::uint64_t rebase, bool topIsReplaced) {
    const std::size_t start = out_.size();
    out_.resize(start + source.copiedSize(topIsReplaced && added));
    // Taken after the resize, which may have moved the buffer.
    std::uint8_t* const begin = out_.data();
    std::uint8_t* p = begin + start;
    for (std::uint64_t i = 0; i < source.count(); ++i) {
      offsets_.push_back(static_cast<std::uint64_t>(p - begin));
      const std::size_t off = source.offset(i);
      const std::uint8_t type = source.type(i);
      const Extent& e = source.extent(i);
      if (!isContainer(type)) {
        // Objects without references do not depend on numbering, so their bytes go over unchanged,
        // marker included.
        p = std::copy(source.at(off), source.at(e.end), p);
        continue;
      }
      const bool dictionary = type == kDictionary;
      if (dictionary && topIsReplaced && i == source.top()) {
        // The record's own dictionary, with the replaced key's value pointing at the
        // replacement's top object.
        p = putMarker(p, kDictionary, e.count + (added ? 1 : 0));
        for (std::uint64_t k = 0; k < e.count; ++k) {
          p = putBigEndian(p, rebase + source.ref(i, k), kRefWidth);
        }
        // The new key closes the run of keys, and its value closes the run of values below, so
        // both keep the same index.
        if (added) p = putBigEndian(p, keyObject, kRefWidth);
        for (std::uint64_t k = 0; k < e.count; ++k) {
          // When the key is being added, found equals e.count and no k matches, so the old values
          // all stay. A value that is replaced is still copied as an object, which keeps the
          // renumbering a plain shift.
          const std::uint64_t target =
              k == found ? valueBase + value.top() : rebase + source.ref(i, e.count + k);
          p = putBigEndian(p, target, kRefWidth);
        }
        if (added) p = putBigEndian(p, valueBase + value.top(), kRefWidth);
        continue;
      }
      p = putMarker(p, type, e.count);
      const std::uint64_t refs = dictionary ? 2 * e.count : e.count;
      for (std::uint64_t k = 0; k < refs; ++k) {
        p = putBigEndian(p, rebase + source.ref(i, k), kRefWidth);
      }
    }
  };
  copy(item, base, replacing);
  if (replacing) {
    copy(value, valueBase, false);
    // Written third, after both copies, to get the number keyObject promised. It is stored even
    // when the record already has the key and refers to its own string.
    offsets_.push_back(out_.size());
    putMarker(out_, kAsciiString, replacedKey.size());
    out_.insert(out_.end(), replacedKey.begin(), replacedKey.end());
  }
  items_.push_back(base + item.top());
  return true;
}

// With no records the array is simply empty. The buffer leaves with the magic that only the
// constructor writes, so one splicer makes one document.
std::vector<std::uint8_t> BinaryArraySplicer::finish() {
  // The array, the key, the top dictionary, then the offset table (at most eight bytes an entry)
  // and the trailer.
  out_.reserve(out_.size() + markerSize(items_.size()) + items_.size() * kRefWidth +
               markerSize(key_.size()) + key_.size() + 1 + 2 * kRefWidth +
               (offsets_.size() + 3) * 8 + kTrailerSize);
  const std::uint64_t array = offsets_.size();
  offsets_.push_back(out_.size());
  putMarker(out_, kArray, items_.size());
  for (const std::uint64_t item : items_) putBigEndian(out_, item, kRefWidth);
  const std::uint64_t key = offsets_.size();
  offsets_.push_back(out_.size());
  putMarker(out_, kAsciiString, key_.size());
  out_.insert(out_.end(), key_.begin(), key_.end());
  const std::uint64_t top = offsets_.size();
  offsets_.push_back(out_.size());
  putMarker(out_, kDictionary, 1);
  putBigEndian(out_, key, kRefWidth);
  putBigEndian(out_, array, kRefWidth);

  const std::uint64_t table = out_.size();
  // Every object lies before the table, so a width that holds the table's position holds all
  // offsets. A table at 70000 does not fit 2 bytes, so 4 are used.
  unsigned width = 1;
  while (width < 8 && table >> (8 * width) != 0) width *= 2;
  for (const std::uint64_t offset : offsets_) putBigEndian(out_, offset, width);
  // The 32-byte trailer, in the order parse reads it: six unused bytes, the two widths, then
  // object count, top object and table position.
  out_.insert(out_.end(), 6, 0);
  out_.push_back(static_cast<std::uint8_t>(width));
  out_.push_back(static_cast<std::uint8_t>(kRefWidth));
  putBigEndian(out_, offsets_.size(), 8);
  putBigEndian(out_, top, 8);
  putBigEndian(out_, table, 8);
  offsets_.clear();
  items_.clear();
  return std::move(out_);
}

// Each key of `path`, in ASCII, steps into one dictionary; an empty path asks for the top object
// itself. Cycles need no check, since the walk ends with the path.
std::optional<double> binaryNumberAt(std::span<const std::uint8_t> bytes,
                                     std::span<const std::string_view> path) {
  Source source;
  if (!source.parse(bytes)) return std::nullopt;
  std::uint64_t at = source.top();
  for (const std::string_view key : path) {
    if (source.type(at) != kDictionary) return std::nullopt;
    const Extent& e = source.extent(at);
    std::optional<std::uint64_t> next;
    for (std::uint64_t k = 0; k < e.count; ++k) {
      // No early exit, so the last of several equal keys wins, as in the reader.
      if (keyEquals(source, source.ref(at, k), key)) next = source.ref(at, e.count + k);
    }
    if (!next) return std::nullopt;
    at = *next;
  }
  const Extent& e = source.extent(at);
  // Other kinds get here too, with a width of 0 or far above 8. Their bytes are in range, and the
  // number made from them is dropped at the final return.
  const unsigned width = static_cast<unsigned>(e.end - e.payload);
  const std::uint64_t raw = readBigEndian(source.at(e.payload), width);
  // One byte 0xFF gives 255, eight of them give -1. Beyond 2^53 the double may be rounded.
  if (source.type(at) == kInteger) {
    // Eight-byte integers are signed; narrower ones are not.
    return width == 8 ? static_cast<double>(static_cast<std::int64_t>(raw))
                      : static_cast<double>(raw);
  }
  if (source.type(at) == kReal) {
    if (width == 4) {
      const std::uint32_t narrow = static_cast<std::uint32_t>(raw);
      float f;
      std::memcpy(&f, &narrow, sizeof(f));
      return f;
    }
    double d;
    std::memcpy(&d, &raw, sizeof(d));
    return d;
  }
  return std::nullopt;
}

}  // namespace qb::plist
