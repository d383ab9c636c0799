/// \file The property-list value: the tree every document, payload, store record, request and reply
/// is made of.
///
/// `qb::plist::Value` is a value type: copying a value copies the tree (large data buffers share
/// their immutable bytes, which no one can observe). Dictionaries keep their keys in insertion
/// order, so walking a dictionary is deterministic; equality ignores that order.
#pragma once

#include <quorbis/foundation/Export.h>
#include <quorbis/foundation/OrderedDictionary.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qb::plist {

class Value;

enum class Kind : std::uint8_t {
  Null,  // only a placeholder inside arrays
  Dictionary,
  Array,
  String,
  Data,
  Integer,
  Real,
  Boolean,
  Date,
  Uid,  // object references of keyed archives in binary form
};

/// The name of a kind, for messages ("dictionary", "integer"...).
QB_EXPORT std::string_view kindName(Kind kind);

/// An integer of the property-list range: -2^63 .. 2^64-1. Values above INT64_MAX are held as
/// unsigned; everything else as signed.
class Integer {
 public:
  constexpr Integer() = default;
  constexpr Integer(std::int64_t v) : bits_(static_cast<std::uint64_t>(v)) {}  // NOLINT
  static constexpr Integer fromUnsigned(std::uint64_t v) {
    Integer i;
    i.bits_ = v;
    i.unsigned_ = v > static_cast<std::uint64_t>(INT64_MAX);
    return i;
  }
  /// True when the value is above INT64_MAX and so cannot be read as signed.
  constexpr bool isUnsigned() const { return unsigned_; }
  constexpr bool isNegative() const { return !unsigned_ && static_cast<std::int64_t>(bits_) < 0; }
  /// The value as signed; wraps for unsigned values above INT64_MAX.
  constexpr std::int64_t asSigned() const { return static_cast<std::int64_t>(bits_); }
  /// The value as unsigned; wraps for negative values.
  constexpr std::uint64_t asUnsigned() const { return bits_; }
  /// Both readings equal only for equal numbers.
  constexpr bool operator==(const Integer& other) const = default;

 private:
  std::uint64_t bits_ = 0;
  bool unsigned_ = false;
};

/// A point in time: seconds since 2001-01-01T00:00:00Z, as a double (the property-list epoch).
struct Date {
  double secondsSinceReference = 0;
  /// Seconds between the Unix epoch and the property-list epoch.
  static constexpr double kUnixToReference = 978307200.0;
  static Date fromUnix(double unixSeconds) { return Date{unixSeconds - kUnixToReference}; }
  double unixSeconds() const { return secondsSinceReference + kUnixToReference; }
};

struct Uid {
  std::uint64_t value = 0;
  bool operator==(const Uid&) const = default;
};

/// An immutable byte buffer. Copies share the bytes; a buffer read from a shared input may point
/// into that input and keeps it alive.
class QB_EXPORT Data {
 public:
  Data() = default;
  explicit Data(std::vector<std::uint8_t> bytes);
  explicit Data(std::span<const std::uint8_t> bytes);  // copies
  explicit Data(std::string_view bytes);               // copies
  /// Bytes that live in `owner`; nothing is copied.
  Data(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes)
      : owner_(std::move(owner)), bytes_(bytes.data()), size_(bytes.size()) {}

  const std::uint8_t* data() const { return bytes_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const { return {bytes_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_), size_}; }
  std::vector<std::uint8_t> toVector() const { return {bytes_, bytes_ + size_}; }
  const std::uint8_t* begin() const { return bytes_; }
  const std::uint8_t* end() const { return bytes_ + size_; }
  bool operator==(const Data& other) const;

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* bytes_ = nullptr;
  std::size_t size_ = 0;
};

using Array = std::vector<Value>;

using DictionaryEntry = OrderedEntry<Value>;

/// String keys to values, in insertion order. Keys are unique: `set` replaces, in place.
class Dictionary : public OrderedDictionary<Value> {
 public:
  using OrderedDictionary::OrderedDictionary;
};

/// How value trees compare reals and dates: by their bits, except that every NaN is the same value
/// (so a NaN equals itself and -0.0 differs from 0.0).
QB_EXPORT bool sameReal(double a, double b);

/// One property-list value of any kind.
class QB_EXPORT Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}  // NOLINT
  Value(Dictionary d) : v_(std::move(d)) {}  // NOLINT
  Value(Array a) : v_(std::move(a)) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT
  Value(Data d) : v_(std::move(d)) {}  // NOLINT
  Value(Integer i) : v_(i) {}  // NOLINT
  Value(int i) : v_(Integer(static_cast<std::int64_t>(i))) {}  // NOLINT
  Value(long i) : v_(Integer(static_cast<std::int64_t>(i))) {}  // NOLINT
  Value(long long i) : v_(Integer(static_cast<std::int64_t>(i))) {}  // NOLINT
  Value(unsigned i) : v_(Integer(static_cast<std::int64_t>(i))) {}  // NOLINT
  Value(unsigned long i) : v_(Integer::fromUnsigned(i)) {}  // NOLINT
  Value(unsigned long long i) : v_(Integer::fromUnsigned(i)) {}  // NOLINT
  Value(double r) : v_(r) {}  // NOLINT
  Value(bool b) : v_(b) {}  // NOLINT
  Value(Date d) : v_(d) {}  // NOLINT
  Value(Uid u) : v_(u) {}  // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isDictionary() const { return kind() == Kind::Dictionary; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isString() const { return kind() == Kind::String; }
  bool isData() const { return kind() == Kind::Data; }
  bool isInteger() const { return kind() == Kind::Integer; }
  bool isReal() const { return kind() == Kind::Real; }
  /// Integer or real.
  bool isNumber() const { return isInteger() || isReal(); }
  bool isBoolean() const { return kind() == Kind::Boolean; }
  bool isDate() const { return kind() == Kind::Date; }
  bool isUid() const { return kind() == Kind::Uid; }

  // Typed access: null when the value is of another kind.
  const Dictionary* asDictionary() const { return std::get_if<Dictionary>(&v_); }
  Dictionary* asDictionary() { return std::get_if<Dictionary>(&v_); }
  const Array* asArray() const { return std::get_if<Array>(&v_); }
  Array* asArray() { return std::get_if<Array>(&v_); }
  const std::string* asString() const { return std::get_if<std::string>(&v_); }
  std::string* asString() { return std::get_if<std::string>(&v_); }
  const Data* asData() const { return std::get_if<Data>(&v_); }
  const Integer* asInteger() const { return std::get_if<Integer>(&v_); }
  const double* asReal() const { return std::get_if<double>(&v_); }
  const bool* asBoolean() const { return std::get_if<bool>(&v_); }
  const Date* asDate() const { return std::get_if<Date>(&v_); }
  const Uid* asUid() const { return std::get_if<Uid>(&v_); }

  /// A number as a double (integers converted), or `fallback` for other kinds.
  double numberOr(double fallback) const;

  /// Type-strict deep equality: an integer never equals a real or a boolean; reals compare by
  /// their bits (so a NaN equals itself and -0.0 differs from 0.0); dictionaries ignore order.
  bool operator==(const Value& other) const;

 private:
  // The order of the alternatives is the order of Kind.
  std::variant<std::monostate, Dictionary, Array, std::string, Data, Integer, double, bool, Date,
               Uid>
      v_;
};

extern template class OrderedDictionary<Value>;

}  // namespace qb::plist

/// The system's name for a property-list value.
using PlistValue = qb::plist::Value;
