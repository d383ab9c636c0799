// The binary property-list reader.
//
// Nothing in the file is trusted: every offset, reference, width and size is checked against the
// bytes that exist before anything is read or allocated, and the tree it builds is bounded three
// ways: nesting depth, a reference cycle check on the path from the top object, and a budget of
// nodes plus copied bytes proportional to the input, so objects that are shared many times cannot
// expand into a tree far larger than the file.
//
// Choices where readers of this form differ:
// - a dictionary key given twice: the last value wins and the key keeps its first place;
// - null (0x00) is read anywhere, as the value model allows it as an array placeholder;
// - sets (0xC_) and fill bytes (0x0F) are refused: the value model has no set, and a fill byte is
//   padding, not a value;
// - 16-byte integers are read when they fit -2^63 .. 2^64-1 and refused otherwise;
// - dates must be finite and within the years 1 to 9999.
#include <quorbis/foundation/PlistCodec.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/plist/ArrayElements.h"
#include "platform/plist/BinaryFormat.h"
#include "platform/plist/Readers.h"
#include "platform/plist/Unicode.h"

namespace qb::plist {

namespace {

using namespace binary;

// Enough for a handful of small objects on top of the per-byte budget, so tiny documents that
// share a few strings are never refused.
constexpr std::uint64_t kBudgetFloor = 4096;

// Dictionaries up to this size look for repeated keys by comparing every pair.
constexpr std::size_t kPairwiseKeyCheck = 16;

class BinaryReader {
 public:
  BinaryReader(std::span<const std::uint8_t> bytes, const ReadLimits& limits,
               std::shared_ptr<const void> owner)
      : base_(bytes.data()), size_(bytes.size()), limits_(limits), owner_(std::move(owner)) {
    const std::uint64_t perByte = limits.budgetPerInputByte;
    budget_ =
        size_ != 0 && perByte > (std::numeric_limits<std::uint64_t>::max() - kBudgetFloor) / size_
            ? std::numeric_limits<std::uint64_t>::max()
            : perByte * size_ + kBudgetFloor;
  }

  ReadResult run() {
    std::uint64_t top = 0;
    if (!readTrailer(top)) return Unexpected(std::move(error_));
    Value result;
    if (!readObject(top, 0, size_ - kTrailerSize + 16, result)) {
      return Unexpected(std::move(error_));
    }
    return result;
  }

  // The top dictionary is taken apart as readDictionary does, and its values read in the same
  // order with the same charges; only the array under `key` is not kept.
  Expected<ArrayVisit, CodecError> visitArray(std::string_view key, const ElementVisitor& visit) {
    std::uint64_t top = 0;
    if (!readTrailer(top)) {
      if (!error_.hasOffset) return ArrayVisit::NotFound;  // not a binary property list
      return Unexpected(std::move(error_));
    }
    std::size_t offset = 0;
    if (!locate(top, size_ - kTrailerSize + 16, offset) || !charge(1, offset)) {
      return Unexpected(std::move(error_));
    }
    if ((base_[offset] & 0xF0) != kDictionary) return ArrayVisit::NotFound;
    std::uint64_t count = 0;
    std::size_t payload = 0;
    if (!readSize(offset, count, payload)) return Unexpected(std::move(error_));
    if (count > left(payload) / refWidth_ / 2) {
      fail("dictionary runs past the object area", offset);
      return Unexpected(std::move(error_));
    }
    if (!enterContainer(top, 0, offset) || !charge(count, offset)) {
      return Unexpected(std::move(error_));
    }
    const std::size_t n = static_cast<std::size_t>(count);
    const std::uint8_t* keyRefs = base_ + payload;
    const std::uint8_t* valueRefs = keyRefs + n * refWidth_;
    std::size_t chosen = n;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* r = keyRefs + i * refWidth_;
      std::size_t keyOffset = 0;
      if (!locate(readBigEndian(r, refWidth_), static_cast<std::size_t>(r - base_), keyOffset)) {
        return Unexpected(std::move(error_));
      }
      const std::uint8_t type = base_[keyOffset] & 0xF0;
      if (type != kAsciiString && type != kUtf16String) {
        fail("dictionary key is not a string", keyOffset);
        return Unexpected(std::move(error_));
      }
      std::string name;
      if (!charge(1, keyOffset) || !readString(keyOffset, name)) {
        return Unexpected(std::move(error_));
      }
      if (name == key) chosen = i;  // the last one counts
    }
    if (chosen == n) return ArrayVisit::NotFound;
    const std::uint8_t* chosenRef = valueRefs + chosen * refWidth_;
    std::size_t arrayOffset = 0;
    if (!locate(readBigEndian(chosenRef, refWidth_), static_cast<std::size_t>(chosenRef - base_),
                arrayOffset)) {
      return Unexpected(std::move(error_));
    }
    if ((base_[arrayOffset] & 0xF0) != kArray) return ArrayVisit::NotFound;

    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* r = valueRefs + i * refWidth_;
      const std::uint64_t ref = readBigEndian(r, refWidth_);
      if (i != chosen) {
        Value dropped;
        if (!readObject(ref, 1, static_cast<std::size_t>(r - base_), dropped)) {
          return Unexpected(std::move(error_));
        }
        continue;
      }
      // readArray, one element at a time.
      std::size_t at = 0;
      if (!locate(ref, static_cast<std::size_t>(r - base_), at) || !charge(1, at)) {
        return Unexpected(std::move(error_));
      }
      std::uint64_t elements = 0;
      std::size_t refs = 0;
      if (!readSize(at, elements, refs)) return Unexpected(std::move(error_));
      if (elements > left(refs) / refWidth_) {
        fail("array runs past the object area", at);
        return Unexpected(std::move(error_));
      }
      if (!enterContainer(ref, 1, at) || !charge(elements, at)) {
        return Unexpected(std::move(error_));
      }
      for (std::uint64_t e = 0; e < elements; ++e) {
        const std::uint8_t* element = base_ + refs + e * refWidth_;
        Value value;
        if (!readObject(readBigEndian(element, refWidth_), 2,
                        static_cast<std::size_t>(element - base_), value)) {
          return Unexpected(std::move(error_));
        }
        visit(value);
      }
      onPath_[ref] = 0;
    }
    return ArrayVisit::Visited;
  }

 private:
  bool fail(const char* message, std::size_t offset) {
    error_ = CodecError{message, offset, true};
    return false;
  }

  bool readTrailer(std::uint64_t& top) {
    if (size_ < kMagicSize || std::memcmp(base_, kMagic, kMagicSize) != 0) {
      error_ = CodecError{"not a binary property list", 0, false};
      return false;
    }
    if (size_ < kMagicSize + 1 + kTrailerSize) {
      return fail("truncated binary property list: no room for a trailer", size_);
    }
    const std::size_t at = size_ - kTrailerSize;
    const std::uint8_t* t = base_ + at;
    offsetWidth_ = t[6];
    refWidth_ = t[7];
    numObjects_ = readBigEndian(t + 8, 8);
    top = readBigEndian(t + 16, 8);
    const std::uint64_t tableOffset = readBigEndian(t + 24, 8);
    if (offsetWidth_ < 1 || offsetWidth_ > 8) return fail("offset width is not 1 to 8", at + 6);
    if (refWidth_ < 1 || refWidth_ > 8) return fail("object reference width is not 1 to 8", at + 7);
    if (numObjects_ == 0) return fail("object count is zero", at + 8);
    if (top >= numObjects_) return fail("top object out of range", at + 16);
    if (tableOffset <= kMagicSize) return fail("offset table overlaps the header", at + 24);
    if (tableOffset > at) return fail("offset table offset beyond the trailer", at + 24);
    if (numObjects_ > (at - tableOffset) / offsetWidth_) {
      return fail("object count larger than the offset table", at + 8);
    }
    offsetTable_ = base_ + tableOffset;
    objectEnd_ = static_cast<std::size_t>(tableOffset);
    onPath_.assign(static_cast<std::size_t>(numObjects_), 0);
    return true;
  }

  bool charge(std::uint64_t amount, std::size_t offset) {
    if (amount > budget_) {
      return fail("document expands beyond its size budget (objects shared too often)", offset);
    }
    budget_ -= amount;
    return true;
  }

  // Resolves an object reference to the offset of its marker. `from` is where the reference was
  // found, for messages.
  bool locate(std::uint64_t ref, std::size_t from, std::size_t& offset) {
    if (ref >= numObjects_) return fail("object reference out of range", from);
    const std::uint8_t* slot = offsetTable_ + ref * offsetWidth_;
    const std::uint64_t off = readBigEndian(slot, offsetWidth_);
    if (off < kMagicSize || off >= objectEnd_) {
      return fail("object offset out of range", static_cast<std::size_t>(slot - base_));
    }
    offset = static_cast<std::size_t>(off);
    return true;
  }

  // The size in the low nibble of a marker, or the integer object after it. `payload` receives
  // the offset of the object's contents.
  bool readSize(std::size_t offset, std::uint64_t& count, std::size_t& payload) {
    const std::uint8_t info = base_[offset] & 0x0F;
    if (info != kSizeFollows) {
      count = info;
      payload = offset + 1;
      return true;
    }
    const std::size_t at = offset + 1;
    if (at >= objectEnd_) return fail("truncated object size", at);
    const std::uint8_t marker = base_[at];
    if ((marker & 0xF0) != kInteger) return fail("object size is not an integer", at);
    if ((marker & 0x0F) > 3) return fail("object size integer wider than 8 bytes", at);
    const unsigned width = 1u << (marker & 0x0F);
    if (objectEnd_ - at - 1 < width) return fail("truncated object size", at);
    count = readBigEndian(base_ + at + 1, width);
    payload = at + 1 + width;
    return true;
  }

  std::size_t left(std::size_t payload) const { return objectEnd_ - payload; }

  bool readString(std::size_t offset, std::string& out) {
    const std::uint8_t type = base_[offset] & 0xF0;
    std::uint64_t count = 0;
    std::size_t payload = 0;
    if (!readSize(offset, count, payload)) return false;
    const std::uint8_t* p = base_ + payload;
    if (type == kAsciiString) {
      if (count > left(payload)) return fail("string runs past the object area", offset);
      const std::size_t n = static_cast<std::size_t>(count);
      if (!unicode::isAscii({p, n})) return fail("ASCII string holds a byte above 0x7F", offset);
      if (!charge(n, offset)) return false;
      out.assign(reinterpret_cast<const char*>(p), n);
      return true;
    }
    if (count > left(payload) / 2) return fail("string runs past the object area", offset);
    const std::size_t n = static_cast<std::size_t>(count) * 2;
    // Converted in a reused buffer, then copied, so the string keeps no spare capacity.
    utf8Scratch_.clear();
    if (!unicode::appendUtf16AsUtf8({p, n}, unicode::ByteOrder::BigEndian, utf8Scratch_)) {
      return fail("string is not valid UTF-16 (unpaired surrogate)", offset);
    }
    // One string is at most 1.5 times the input, so charging after converting is safe.
    if (!charge(utf8Scratch_.size(), offset)) return false;
    out.assign(utf8Scratch_);
    return true;
  }

  bool enterContainer(std::uint64_t ref, std::size_t depth, std::size_t offset) {
    if (depth >= limits_.maxDepth) return fail("nesting deeper than the reader allows", offset);
    if (onPath_[ref] != 0) return fail("object references form a cycle", offset);
    onPath_[ref] = 1;
    return true;
  }

  bool readArray(std::uint64_t ref, std::size_t offset, std::size_t depth, Value& out) {
    std::uint64_t count = 0;
    std::size_t payload = 0;
    if (!readSize(offset, count, payload)) return false;
    if (count > left(payload) / refWidth_) return fail("array runs past the object area", offset);
    if (!enterContainer(ref, depth, offset)) return false;
    if (!charge(count, offset)) return false;
    Array items(static_cast<std::size_t>(count));
    const std::uint8_t* refs = base_ + payload;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::uint8_t* r = refs + i * refWidth_;
      if (!readObject(readBigEndian(r, refWidth_), depth + 1, static_cast<std::size_t>(r - base_),
                      items[i])) {
        return false;
      }
    }
    onPath_[ref] = 0;
    out = Value(std::move(items));
    return true;
  }

  bool hasRepeatedKey(const Dictionary& dict) {
    const std::size_t n = dict.size();
    if (n < 2) return false;
    if (n <= kPairwiseKeyCheck) {
      for (auto i = dict.begin() + 1; i != dict.end(); ++i) {
        for (auto j = dict.begin(); j != i; ++j) {
          if (i->key == j->key) return true;
        }
      }
      return false;
    }
    // A large dictionary is indexed: a lookup finds the first entry of a key, so a later entry
    // that is not the one found repeats it.
    for (const auto& entry : dict) {
      if (dict.find(entry.key) != &entry.value) return true;
    }
    return false;
  }

  bool readDictionary(std::uint64_t ref, std::size_t offset, std::size_t depth, Value& out) {
    std::uint64_t count = 0;
    std::size_t payload = 0;
    if (!readSize(offset, count, payload)) return false;
    if (count > left(payload) / refWidth_ / 2) {
      return fail("dictionary runs past the object area", offset);
    }
    if (!enterContainer(ref, depth, offset)) return false;
    if (!charge(count, offset)) return false;
    const std::size_t n = static_cast<std::size_t>(count);
    const std::uint8_t* keyRefs = base_ + payload;
    const std::uint8_t* valueRefs = keyRefs + n * refWidth_;

    Dictionary dict;
    dict.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* r = keyRefs + i * refWidth_;
      const std::size_t from = static_cast<std::size_t>(r - base_);
      std::size_t keyOffset = 0;
      if (!locate(readBigEndian(r, refWidth_), from, keyOffset)) return false;
      const std::uint8_t type = base_[keyOffset] & 0xF0;
      if (type != kAsciiString && type != kUtf16String) {
        return fail("dictionary key is not a string", keyOffset);
      }
      if (!charge(1, keyOffset)) return false;
      std::string key;
      if (!readString(keyOffset, key)) return false;
      dict.appendUnique(std::move(key), Value());
    }

    if (!hasRepeatedKey(dict)) {
      auto entry = dict.begin();
      for (std::size_t i = 0; i < n; ++i, ++entry) {
        const std::uint8_t* r = valueRefs + i * refWidth_;
        if (!readObject(readBigEndian(r, refWidth_), depth + 1, static_cast<std::size_t>(r - base_),
                        entry->value)) {
          return false;
        }
      }
      onPath_[ref] = 0;
      out = Value(std::move(dict));
      return true;
    }

    // A key given more than once: every value is still read (and checked), each into the first
    // entry of its key, so the last one wins and the key keeps its first place.
    std::vector<std::size_t> target(n);
    {
      std::unordered_map<std::string_view, std::size_t> first;
      first.reserve(n);
      std::size_t i = 0;
      for (const auto& entry : dict) {
        target[i] = first.try_emplace(entry.key, i).first->second;
        ++i;
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* r = valueRefs + i * refWidth_;
      if (!readObject(readBigEndian(r, refWidth_), depth + 1, static_cast<std::size_t>(r - base_),
                      (dict.begin() + static_cast<std::ptrdiff_t>(target[i]))->value)) {
        return false;
      }
    }
    Dictionary unique;
    unique.reserve(n);
    std::size_t index = 0;
    for (auto& entry : dict) {
      if (target[index] == index) {
        unique.appendUnique(std::move(entry.key), std::move(entry.value));
      }
      ++index;
    }
    onPath_[ref] = 0;
    out = Value(std::move(unique));
    return true;
  }

  bool readInteger(std::size_t offset, Value& out) {
    const std::uint8_t info = base_[offset] & 0x0F;
    if (info > 4) return fail("integer width is not 1, 2, 4, 8 or 16 bytes", offset);
    const unsigned width = 1u << info;
    if (left(offset + 1) < width) return fail("truncated integer", offset);
    const std::uint8_t* p = base_ + offset + 1;
    if (width < 8) {
      out = Value(Integer(static_cast<std::int64_t>(readBigEndian(p, width))));
    } else if (width == 8) {
      out = Value(Integer(static_cast<std::int64_t>(readBigEndian(p, 8))));
    } else {
      // Two's complement, 128 bits: only values that fit -2^63 .. 2^64-1 are kept.
      const std::uint64_t high = readBigEndian(p, 8);
      const std::uint64_t low = readBigEndian(p + 8, 8);
      if (high == 0) {
        out = Value(Integer::fromUnsigned(low));
      } else if (high == ~std::uint64_t{0} && (low >> 63) != 0) {
        out = Value(Integer(static_cast<std::int64_t>(low)));
      } else {
        return fail("integer outside -2^63 .. 2^64-1", offset);
      }
    }
    return true;
  }

  bool readReal(std::size_t offset, bool isDate, Value& out) {
    const std::uint8_t info = base_[offset] & 0x0F;
    const unsigned width = info == 2 && !isDate ? 4 : info == 3 ? 8 : 0;
    if (width == 0)
      return fail(isDate ? "date is not 8 bytes" : "real is not 4 or 8 bytes", offset);
    if (left(offset + 1) < width) return fail(isDate ? "truncated date" : "truncated real", offset);
    const std::uint64_t bits = readBigEndian(base_ + offset + 1, width);
    double value;
    if (width == 4) {
      const auto narrow = static_cast<std::uint32_t>(bits);
      float f;
      std::memcpy(&f, &narrow, 4);
      value = f;
    } else {
      std::memcpy(&value, &bits, 8);
    }
    if (!isDate) {
      out = Value(value);
      return true;
    }
    if (!isRepresentableDate(value)) {
      return fail("date is not finite or lies outside the years 1 to 9999", offset);
    }
    out = Value(Date{value});
    return true;
  }

  bool readObject(std::uint64_t ref, std::size_t depth, std::size_t from, Value& out) {
    std::size_t offset = 0;
    if (!locate(ref, from, offset)) return false;
    if (!charge(1, offset)) return false;
    const std::uint8_t marker = base_[offset];
    switch (marker & 0xF0) {
      case 0x00:
        switch (marker) {
          case kNull:
            out = Value();
            return true;
          case kFalse:
            out = Value(false);
            return true;
          case kTrue:
            out = Value(true);
            return true;
          case kFill:
            return fail("fill byte where a value belongs", offset);
          default:
            return fail("unknown object marker", offset);
        }
      case kInteger:
        return readInteger(offset, out);
      case kReal:
        return readReal(offset, false, out);
      case kDate & 0xF0:
        return readReal(offset, true, out);
      case kData: {
        std::uint64_t count = 0;
        std::size_t payload = 0;
        if (!readSize(offset, count, payload)) return false;
        if (count > left(payload)) return fail("data runs past the object area", offset);
        const std::span<const std::uint8_t> bytes(base_ + payload, static_cast<std::size_t>(count));
        if (owner_) {
          out = Value(Data(owner_, bytes));
        } else {
          if (!charge(count, offset)) return false;
          out = Value(Data(bytes));
        }
        return true;
      }
      case kAsciiString:
      case kUtf16String: {
        std::string text;
        if (!readString(offset, text)) return false;
        out = Value(std::move(text));
        return true;
      }
      case kUid: {
        const unsigned width = (marker & 0x0F) + 1u;
        if (width > 8) return fail("UID wider than 8 bytes", offset);
        if (left(offset + 1) < width) return fail("truncated UID", offset);
        out = Value(Uid{readBigEndian(base_ + offset + 1, width)});
        return true;
      }
      case kArray:
        return readArray(ref, offset, depth, out);
      case kSet:
        return fail("sets are not supported", offset);
      case kDictionary:
        return readDictionary(ref, offset, depth, out);
      default:
        return fail("unknown object marker", offset);
    }
  }

  const std::uint8_t* base_;
  std::size_t size_;
  const ReadLimits& limits_;
  std::shared_ptr<const void> owner_;
  const std::uint8_t* offsetTable_ = nullptr;
  std::size_t objectEnd_ = 0;
  unsigned offsetWidth_ = 0;
  unsigned refWidth_ = 0;
  std::uint64_t numObjects_ = 0;
  std::uint64_t budget_ = 0;
  std::vector<std::uint8_t> onPath_;
  std::string utf8Scratch_;
  CodecError error_;
};

}  // namespace

Expected<ArrayVisit, CodecError> visitBinaryArrayElements(std::span<const std::uint8_t> bytes,
                                                          std::string_view key,
                                                          const ElementVisitor& visit,
                                                          const ReadLimits& limits) {
  return BinaryReader(bytes, limits, nullptr).visitArray(key, visit);
}

ReadResult readBinary(std::span<const std::uint8_t> bytes, const ReadLimits& limits,
                      std::shared_ptr<const void> owner) {
  return BinaryReader(bytes, limits, std::move(owner)).run();
}

}  // namespace qb::plist
