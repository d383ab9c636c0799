// The binary property-list writer.
//
// Two passes over the tree. The first gives every object its number (containers in depth-first
// order, each before its contents), shares equal strings, integers, reals, dates and UIDs through
// one hash table, validates strings as UTF-8 and works out each object's exact size. The second
// writes into one buffer allocated at its final size. Both passes are linear in the number of
// objects.
//
// Widths: integers take 1, 2, 4 or 8 bytes by value (1, 2 and 4 are unsigned in this form, so a
// negative integer takes 8, and one above INT64_MAX takes 16: eight zero bytes, then the value);
// offsets and references take the smallest of 1, 2, 4 and 8 bytes that holds them, the widths every
// reader of the form accepts. Reals are always 8 bytes so that every double survives.
#include <quorbis/foundation/PlistCodec.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string_view>
#include <vector>

#include "platform/plist/BinaryFormat.h"
#include "platform/plist/Unicode.h"

namespace qb::plist {

namespace {

using namespace binary;

// A long string is stored once for at most this many references, then again: every reference is
// a full copy when read back, and readers bound what they build by the size of the file, so an
// unbounded number of references to one long string would make our own output unreadable.
constexpr std::uint32_t kMaxSharesOfLongString = 16;
// Strings up to this many bytes cost no more to read back than the reference to them, so they are
// shared without limit.
constexpr std::size_t kShortString = 14;

enum class Type : std::uint8_t {
  Null,
  False,
  True,
  Integer,      // bits: the value; width: 1, 2, 4, 8 or 16
  Real,         // bits: the double's bits
  Date,         // bits: the double's bits
  Uid,          // bits: the value; width: 1, 2, 4 or 8
  Data,         // ptr, length: the bytes
  AsciiString,  // ptr, length: the characters
  Utf16String,  // ptr, length: the UTF-8 bytes; units: UTF-16 code units
  Array,        // bits: index of the first reference; length: the count
  Dictionary,   // bits: index of the first key reference; length: the count (values follow keys)
};

struct Object {
  const char* ptr = nullptr;
  std::uint64_t bits = 0;
  std::uint64_t length = 0;
  std::uint64_t units = 0;
  std::uint32_t shares = 0;  // references so far, for strings
  Type type = Type::Null;
  std::uint8_t width = 0;
};

inline unsigned unsignedWidth(std::uint64_t v) {
  return v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFFFFu ? 4 : 8;
}

// Data at least this large is copied straight into the output.
constexpr std::uint64_t kLargeData = 512;

inline std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

inline std::uint8_t* putBigEndian(std::uint8_t* p, std::uint64_t v, unsigned width) {
  switch (width) {
    case 1:
      p[0] = static_cast<std::uint8_t>(v);
      return p + 1;
    case 2:
      p[0] = static_cast<std::uint8_t>(v >> 8);
      p[1] = static_cast<std::uint8_t>(v);
      return p + 2;
    case 4:
      p[0] = static_cast<std::uint8_t>(v >> 24);
      p[1] = static_cast<std::uint8_t>(v >> 16);
      p[2] = static_cast<std::uint8_t>(v >> 8);
      p[3] = static_cast<std::uint8_t>(v);
      return p + 4;
    default: {
      const std::uint64_t be = __builtin_bswap64(v);
      std::memcpy(p, &be, 8);
      return p + 8;
    }
  }
}

// The bytes of a marker with a size: the size in the marker, or an integer object after it.
inline std::uint64_t sizedHeader(std::uint64_t count) {
  return count < kSizeFollows ? 1 : 2 + unsignedWidth(count);
}

class BinaryWriter {
 public:
  WriteResult run(const Value& root) {
    objects_.reserve(64);
    if (!add(root, 0)) return Unexpected(std::move(error_));
    return layOut();
  }

 private:
  // One slot of the sharing table: the high half of the hash and the object that holds the
  // value. Kept small: on large documents every lookup is a cache miss.
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t id = kEmpty;
  };
  static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();

  bool fail(const char* message) {
    error_ = CodecError{message, 0, false};
    return false;
  }

  bool newObject(const Object& object, std::uint32_t& id) {
    if (objects_.size() >= kEmpty - 1) return fail("too many objects for one document");
    id = static_cast<std::uint32_t>(objects_.size());
    objects_.push_back(object);
    return true;
  }

  bool sameValue(const Object& a, const Object& b) const {
    if (a.type != b.type) return false;
    if (a.type == Type::AsciiString || a.type == Type::Utf16String) {
      return a.length == b.length && std::memcmp(a.ptr, b.ptr, a.length) == 0;
    }
    return a.bits == b.bits && a.width == b.width;
  }

  static std::uint64_t hashOf(const Object& o) {
    if (o.type == Type::AsciiString || o.type == Type::Utf16String) {
      return std::hash<std::string_view>{}({o.ptr, static_cast<std::size_t>(o.length)}) ^
             std::uint64_t(o.type);
    }
    return mix(o.bits ^ (std::uint64_t(o.type) << 56) ^ (std::uint64_t(o.width) << 48));
  }

  void grow() {
    std::vector<Slot> old;
    old.swap(table_);
    table_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    const std::size_t mask = table_.size() - 1;
    for (const Slot& s : old) {
      if (s.id == kEmpty) continue;
      const std::uint64_t hash = hashOf(objects_[s.id]);
      std::size_t i = hash & mask;
      while (table_[i].id != kEmpty) i = (i + 1) & mask;
      table_[i] = Slot{static_cast<std::uint32_t>(hash >> 32), s.id};
    }
  }

  // The number of an object equal to `object`, made when there is none (or when a long string has
  // been referenced often enough).
  bool intern(const Object& object, std::uint32_t& id) {
    if ((used_ + 1) * 2 > table_.size()) grow();
    const std::uint64_t hash = hashOf(object);
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    const std::size_t mask = table_.size() - 1;
    std::size_t i = hash & mask;
    while (table_[i].id != kEmpty) {
      Slot& slot = table_[i];
      if (slot.tag == tag && sameValue(objects_[slot.id], object)) {
        const bool longString = object.length > kShortString && (object.type == Type::AsciiString ||
                                                                 object.type == Type::Utf16String);
        if (longString && objects_[slot.id].shares >= kMaxSharesOfLongString) {
          if (!newObject(object, slot.id)) return false;
        }
        ++objects_[slot.id].shares;
        id = slot.id;
        return true;
      }
      i = (i + 1) & mask;
    }
    if (!newObject(object, id)) return false;
    objects_[id].shares = 1;
    table_[i] = Slot{tag, id};
    ++used_;
    return true;
  }

  bool internScalar(Type type, std::uint64_t bits, unsigned width, std::uint32_t& id) {
    Object o;
    o.type = type;
    o.bits = bits;
    o.width = static_cast<std::uint8_t>(width);
    return intern(o, id);
  }

  bool internString(std::string_view text, std::uint32_t& id) {
    Object o;
    o.ptr = text.data();
    o.length = text.size();
    if (unicode::isAscii(text)) {
      o.type = Type::AsciiString;
    } else {
      const auto units = unicode::utf16Length(text);
      if (!units) return fail("string is not valid UTF-8");
      o.type = Type::Utf16String;
      o.units = *units;
    }
    return intern(o, id);
  }

  bool singleton(Type type, std::uint32_t& cached, std::uint32_t& id) {
    if (cached == kEmpty) {
      Object o;
      o.type = type;
      if (!newObject(o, cached)) return false;
    }
    id = cached;
    return true;
  }

  bool add(const Value& value, std::size_t depth) {
    std::uint32_t id;
    return add(value, depth, id);
  }

  bool add(const Value& value, std::size_t depth, std::uint32_t& id) {
    switch (value.kind()) {
      case Kind::Null:
        return singleton(Type::Null, null_, id);
      case Kind::Boolean:
        return *value.asBoolean() ? singleton(Type::True, true_, id)
                                  : singleton(Type::False, false_, id);
      case Kind::Integer: {
        const Integer i = *value.asInteger();
        const unsigned width = i.isUnsigned()   ? 16
                               : i.isNegative() ? 8
                                                : unsignedWidth(i.asUnsigned());
        return internScalar(Type::Integer, i.asUnsigned(), width, id);
      }
      case Kind::Real: {
        std::uint64_t bits;
        std::memcpy(&bits, value.asReal(), 8);
        return internScalar(Type::Real, bits, 8, id);
      }
      case Kind::Date: {
        const double seconds = value.asDate()->secondsSinceReference;
        if (!isRepresentableDate(seconds)) {
          return fail("date is not finite or lies outside the years 1 to 9999");
        }
        std::uint64_t bits;
        std::memcpy(&bits, &seconds, 8);
        return internScalar(Type::Date, bits, 8, id);
      }
      case Kind::Uid: {
        const std::uint64_t v = value.asUid()->value;
        return internScalar(Type::Uid, v, unsignedWidth(v), id);
      }
      case Kind::String:
        return internString(*value.asString(), id);
      case Kind::Data: {
        // Data is not shared: comparing large blobs would cost more than it saves.
        const Data& data = *value.asData();
        Object o;
        o.type = Type::Data;
        o.ptr = reinterpret_cast<const char*>(data.data());
        o.length = data.size();
        return newObject(o, id);
      }
      case Kind::Array: {
        if (depth >= kMaxDepth) return fail("nesting deeper than readers allow");
        const Array& items = *value.asArray();
        Object o;
        o.type = Type::Array;
        o.bits = refs_.size();
        o.length = items.size();
        if (!newObject(o, id)) return false;
        refs_.resize(refs_.size() + items.size());
        std::size_t slot = static_cast<std::size_t>(o.bits);
        for (const Value& item : items) {
          std::uint32_t child;
          if (!add(item, depth + 1, child)) return false;
          refs_[slot++] = child;
        }
        return true;
      }
      case Kind::Dictionary: {
        if (depth >= kMaxDepth) return fail("nesting deeper than readers allow");
        const Dictionary& dict = *value.asDictionary();
        Object o;
        o.type = Type::Dictionary;
        o.bits = refs_.size();
        o.length = dict.size();
        if (!newObject(o, id)) return false;
        refs_.resize(refs_.size() + 2 * dict.size());
        std::size_t keySlot = static_cast<std::size_t>(o.bits);
        std::size_t valueSlot = keySlot + dict.size();
        for (const auto& entry : dict) {
          std::uint32_t key;
          if (!internString(entry.key, key)) return false;
          refs_[keySlot++] = key;
          std::uint32_t child;
          if (!add(entry.value, depth + 1, child)) return false;
          refs_[valueSlot++] = child;
        }
        return true;
      }
    }
    return fail("unknown value kind");
  }

  static bool isLargeData(const Object& o) {
    return o.type == Type::Data && o.length >= kLargeData;
  }

  std::uint64_t sizeOf(const Object& o, unsigned refWidth) const {
    switch (o.type) {
      case Type::Null:
      case Type::False:
      case Type::True:
        return 1;
      case Type::Integer:
      case Type::Uid:
        return 1 + o.width;
      case Type::Real:
      case Type::Date:
        return 9;
      case Type::Data:
      case Type::AsciiString:
        return sizedHeader(o.length) + o.length;
      case Type::Utf16String:
        return sizedHeader(o.units) + 2 * o.units;
      case Type::Array:
        return sizedHeader(o.length) + o.length * refWidth;
      case Type::Dictionary:
        return sizedHeader(o.length) + 2 * o.length * refWidth;
    }
    return 0;
  }

  static std::uint8_t* putSized(std::uint8_t* p, std::uint8_t type, std::uint64_t count) {
    if (count < kSizeFollows) {
      *p++ = static_cast<std::uint8_t>(type | count);
      return p;
    }
    *p++ = static_cast<std::uint8_t>(type | kSizeFollows);
    const unsigned width = unsignedWidth(count);
    *p++ = static_cast<std::uint8_t>(kInteger | (width == 1   ? 0
                                                 : width == 2 ? 1
                                                 : width == 4 ? 2
                                                              : 3));
    return putBigEndian(p, count, width);
  }

  std::uint8_t* putObject(std::uint8_t* p, const Object& o, unsigned refWidth) const {
    switch (o.type) {
      case Type::Null:
        *p++ = kNull;
        return p;
      case Type::False:
        *p++ = kFalse;
        return p;
      case Type::True:
        *p++ = kTrue;
        return p;
      case Type::Integer:
        if (o.width == 16) {
          *p++ = kInteger | 4;
          std::memset(p, 0, 8);
          return putBigEndian(p + 8, o.bits, 8);
        }
        *p++ = static_cast<std::uint8_t>(kInteger | (o.width == 1   ? 0
                                                     : o.width == 2 ? 1
                                                     : o.width == 4 ? 2
                                                                    : 3));
        return putBigEndian(p, o.bits, o.width);
      case Type::Real:
        *p++ = kReal | 3;
        return putBigEndian(p, o.bits, 8);
      case Type::Date:
        *p++ = kDate;
        return putBigEndian(p, o.bits, 8);
      case Type::Uid:
        *p++ = static_cast<std::uint8_t>(kUid | (o.width - 1));
        return putBigEndian(p, o.bits, o.width);
      case Type::Data:
      case Type::AsciiString:
        p = putSized(p, o.type == Type::Data ? kData : kAsciiString, o.length);
        if (o.length != 0) std::memcpy(p, o.ptr, o.length);
        return p + o.length;
      case Type::Utf16String:
        p = putSized(p, kUtf16String, o.units);
        return unicode::writeUtf16BigEndian({o.ptr, o.length}, p);
      case Type::Array:
      case Type::Dictionary: {
        const std::uint64_t count = o.type == Type::Array ? o.length : 2 * o.length;
        p = putSized(p, o.type == Type::Array ? kArray : kDictionary, o.length);
        const std::uint32_t* r = refs_.data() + o.bits;
        for (std::uint64_t i = 0; i < count; ++i) p = putBigEndian(p, r[i], refWidth);
        return p;
      }
    }
    return p;
  }

  WriteResult layOut() {
    const std::uint64_t count = objects_.size();
    const unsigned refWidth = unsignedWidth(count - 1);
    std::uint64_t objectBytes = 0;
    std::uint64_t lastSize = 0;
    for (const Object& o : objects_) {
      lastSize = sizeOf(o, refWidth);
      objectBytes += lastSize;
    }
    const std::uint64_t tableOffset = kMagicSize + objectBytes;
    const unsigned offsetWidth = unsignedWidth(tableOffset - lastSize);
    const std::uint64_t total = tableOffset + count * offsetWidth + kTrailerSize;

    // Reserved once at the final size. Large data is appended rather than written into a
    // zero-filled buffer, which would touch its bytes twice.
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(total));
    out.resize(kMagicSize);
    std::memcpy(out.data(), kMagic, kMagicSize);
    const std::size_t n = objects_.size();
    for (std::size_t i = 0; i < n;) {
      std::uint64_t run = 0;
      std::size_t j = i;
      while (j < n && !isLargeData(objects_[j])) run += sizeOf(objects_[j++], refWidth);
      const bool large = j < n;
      if (large) run += sizedHeader(objects_[j].length);
      const std::size_t at = out.size();
      out.resize(at + static_cast<std::size_t>(run));
      std::uint8_t* p = out.data() + at;
      for (; i < j; ++i) p = putObject(p, objects_[i], refWidth);
      if (large) {
        const Object& data = objects_[i++];
        putSized(p, kData, data.length);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.ptr);
        out.insert(out.end(), bytes, bytes + data.length);
      }
    }

    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(count * offsetWidth + kTrailerSize));
    std::uint8_t* table = out.data() + at;
    std::uint64_t offset = kMagicSize;
    for (const Object& o : objects_) {
      table = putBigEndian(table, offset, offsetWidth);
      offset += sizeOf(o, refWidth);
    }
    std::uint8_t* trailer = table;  // six unused bytes, already zero
    trailer[6] = static_cast<std::uint8_t>(offsetWidth);
    trailer[7] = static_cast<std::uint8_t>(refWidth);
    putBigEndian(trailer + 8, count, 8);
    putBigEndian(trailer + 16, 0, 8);  // the top object is always the first
    putBigEndian(trailer + 24, tableOffset, 8);
    return out;
  }

  std::vector<Object> objects_;
  std::vector<std::uint32_t> refs_;
  std::vector<Slot> table_;
  std::size_t used_ = 0;
  std::uint32_t null_ = kEmpty;
  std::uint32_t true_ = kEmpty;
  std::uint32_t false_ = kEmpty;
  CodecError error_;
};

}  // namespace

WriteResult writeBinary(const Value& value) { return BinaryWriter().run(value); }

}  // namespace qb::plist
