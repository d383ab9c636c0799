/*
 * Implements the shared byte buffer, the numeric conversion and the equality of property list
 * values. Equality first requires the same kind and then compares contents, recursing through
 * arrays and dictionaries, with reals and dates both going through sameReal. The dictionary
 * template is instantiated here for Value, so its members are compiled in this one place.
 */
#include <quorbis/foundation/PlistValue.h>

#include "value/OrderedDictionaryImpl.h"

#include <algorithm>
#include <cstring>

namespace qb::plist {

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Dictionary:
      return "dictionary";
    case Kind::Array:
      return "array";
    case Kind::String:
      return "string";
    case Kind::Data:
      return "data";
    case Kind::Integer:
      return "integer";
    case Kind::Real:
      return "real";
    case Kind::Boolean:
      return "boolean";
    case Kind::Date:
      return "date";
    case Kind::Uid:
      return "uid";
  }
  return "unknown";
}

Data::Data(std::vector<std::uint8_t> bytes) {
  if (bytes.empty()) return;
  auto holder = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  // Points into the vector that owner_ keeps alive; moving the shared_ptr below does not move the
  // bytes.
  bytes_ = holder->data();
  size_ = holder->size();
  owner_ = std::move(holder);
}

Data::Data(std::span<const std::uint8_t> bytes)
    : Data(std::vector<std::uint8_t>(bytes.begin(), bytes.end())) {}

Data::Data(std::string_view bytes)
    : Data(std::vector<std::uint8_t>(bytes.begin(), bytes.end())) {}

bool Data::operator==(const Data& other) const {
  // The size test keeps memcmp from being given the null pointers of empty data.
  return size_ == other.size_ && (size_ == 0 || std::memcmp(bytes_, other.bytes_, size_) == 0);
}

template class OrderedDictionary<Value>;

// Integers beyond 2^53 may be rounded, as a double cannot hold them all. The unsigned branch keeps
// values above the signed range positive.
double Value::numberOr(double fallback) const {
  if (const Integer* i = asInteger()) {
    return i->isUnsigned() ? static_cast<double>(i->asUnsigned())
                           : static_cast<double>(i->asSigned());
  }
  if (const double* r = asReal()) return *r;
  return fallback;
}

// Compares bit patterns, so 0.0 and -0.0 differ, although == would call them equal.
bool sameReal(double a, double b) {
  if (a != a && b != b) return true;  // every NaN is the same value here
  std::uint64_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

bool Value::operator==(const Value& other) const {
  // Kinds are not converted: the integer 1 and the real 1.0 are unequal.
  if (v_.index() != other.v_.index()) return false;
  switch (kind()) {
    case Kind::Null:
      return true;
    case Kind::Dictionary:
      return *asDictionary() == *other.asDictionary();
    case Kind::Array:
      return *asArray() == *other.asArray();
    case Kind::String:
      return *asString() == *other.asString();
    case Kind::Data:
      return *asData() == *other.asData();
    case Kind::Integer:
      return *asInteger() == *other.asInteger();
    case Kind::Real:
      return sameReal(*asReal(), *other.asReal());
    case Kind::Boolean:
      return *asBoolean() == *other.asBoolean();
    case Kind::Date:
      return sameReal(asDate()->secondsSinceReference, other.asDate()->secondsSinceReference);
    case Kind::Uid:
      return *asUid() == *other.asUid();
  }
  return false;
}

}  // namespace qb::plist
