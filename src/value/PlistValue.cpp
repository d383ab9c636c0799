#include <quorbis/foundation/PlistValue.h>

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
  bytes_ = holder->data();
  size_ = holder->size();
  owner_ = std::move(holder);
}

Data::Data(std::span<const std::uint8_t> bytes)
    : Data(std::vector<std::uint8_t>(bytes.begin(), bytes.end())) {}

Data::Data(std::string_view bytes)
    : Data(std::vector<std::uint8_t>(bytes.begin(), bytes.end())) {}

bool Data::operator==(const Data& other) const {
  return size_ == other.size_ && (size_ == 0 || std::memcmp(bytes_, other.bytes_, size_) == 0);
}

Dictionary::Dictionary() = default;
Dictionary::~Dictionary() = default;
Dictionary::Dictionary(const Dictionary&) = default;
Dictionary::Dictionary(Dictionary&&) noexcept = default;
Dictionary& Dictionary::operator=(const Dictionary&) = default;
Dictionary& Dictionary::operator=(Dictionary&&) noexcept = default;

Dictionary::Dictionary(std::initializer_list<std::pair<std::string_view, Value>> entries) {
  entries_.reserve(entries.size());
  for (const auto& [key, value] : entries) set(key, value);
}

const Value* Dictionary::find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.key == key) return &entry.value;
  }
  return nullptr;
}

Value* Dictionary::find(std::string_view key) {
  return const_cast<Value*>(std::as_const(*this).find(key));
}

Value& Dictionary::set(std::string_view key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  return entries_.emplace_back(Entry{std::string(key), std::move(value)}).value;
}

Value& Dictionary::appendUnique(std::string key, Value value) {
  return entries_.emplace_back(Entry{std::move(key), std::move(value)}).value;
}

bool Dictionary::erase(std::string_view key) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.key == key; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

void Dictionary::reserve(std::size_t n) { entries_.reserve(n); }

bool Dictionary::operator==(const Dictionary& other) const {
  if (entries_.size() != other.entries_.size()) return false;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    // Same order is the common case (a round trip); fall back to a lookup otherwise.
    const Entry& mine = entries_[i];
    const Value* theirs = other.entries_[i].key == mine.key ? &other.entries_[i].value
                                                             : other.find(mine.key);
    if (theirs == nullptr || !(mine.value == *theirs)) return false;
  }
  return true;
}

const std::string* Dictionary::getString(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->asString() : nullptr;
}

const Dictionary* Dictionary::getDictionary(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->asDictionary() : nullptr;
}

const Array* Dictionary::getArray(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->asArray() : nullptr;
}

double Value::numberOr(double fallback) const {
  if (const Integer* i = asInteger()) {
    return i->isUnsigned() ? static_cast<double>(i->asUnsigned())
                           : static_cast<double>(i->asSigned());
  }
  if (const double* r = asReal()) return *r;
  return fallback;
}

namespace {
bool sameBits(double a, double b) {
  if (a != a && b != b) return true;  // every NaN is the same value here
  std::uint64_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}
}  // namespace

bool Value::operator==(const Value& other) const {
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
      return sameBits(*asReal(), *other.asReal());
    case Kind::Boolean:
      return *asBoolean() == *other.asBoolean();
    case Kind::Date:
      return sameBits(asDate()->secondsSinceReference, other.asDate()->secondsSinceReference);
    case Kind::Uid:
      return *asUid() == *other.asUid();
  }
  return false;
}

}  // namespace qb::plist
