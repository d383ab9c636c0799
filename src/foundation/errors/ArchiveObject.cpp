/*
 * Gives archive objects their behaviour as values: conversion from and to property-list values,
 * equality, hashing, class checks and readable text, together with the set type, the class
 * descriptors and the object form of an error's user info. Work on a container recurses into what
 * it holds. Equality and hash() form a pair: a set finds candidates by hash and confirms them by
 * equality, so a change to one has to be matched in the other. Conversion to a property list can
 * fail, and both description() and the error code branch on that result. The class descriptors are
 * shared statics made on first use.
 */
#include <quorbis/foundation/ArchiveObject.h>

#include <algorithm>
#include <cstring>

#include "foundation/errors/MessageFormat.h"
#include "value/OrderedDictionaryImpl.h"

namespace qb::archive {

}  // namespace qb::archive

namespace qb::plist {
// An explicit instantiation has to stand in a namespace that encloses the template, so qb::archive
// is closed before it and opened again after it.
template class OrderedDictionary<archive::Object>;
}  // namespace qb::plist

namespace qb::archive {

// ObjectSet

ObjectSet::ObjectSet() = default;
ObjectSet::~ObjectSet() = default;
// Copying and moving take members_ and index_ together. The index holds positions, not pointers,
// so it fits a copied vector as well as the first one.
ObjectSet::ObjectSet(const ObjectSet&) = default;
ObjectSet::ObjectSet(ObjectSet&&) noexcept = default;
ObjectSet& ObjectSet::operator=(const ObjectSet&) = default;
ObjectSet& ObjectSet::operator=(ObjectSet&&) noexcept = default;

// Goes through insert(), so repeated members are dropped and the first one keeps its place: {1, 2,
// 1} gives a set of size 2. The reserved size is therefore an upper bound.
ObjectSet::ObjectSet(std::initializer_list<Object> members) {
  reserve(members.size());
  for (const Object& member : members) {
    insert(member);
  }
}

std::size_t ObjectSet::size() const { return members_.size(); }
bool ObjectSet::empty() const { return members_.empty(); }
// Iteration follows insertion order and is read-only, because changing a member in place would
// leave its entry in index_ under the old hash.
std::vector<Object>::const_iterator ObjectSet::begin() const { return members_.begin(); }
std::vector<Object>::const_iterator ObjectSet::end() const { return members_.end(); }

// The hash narrows the search to candidate positions and equality decides, which works only while
// equal objects have equal hashes.
bool ObjectSet::contains(const Object& member) const {
  return index_.find(member.hash(), [&](std::size_t i) { return members_[i] == member; }) !=
         plist::detail::PositionIndex::kNone;
}

bool ObjectSet::insert(Object member) {
  // Taken once, before the member is moved from; the same hash serves both the lookup and the new
  // index entry.
  const std::uint32_t hash = member.hash();
  if (index_.find(hash, [&](std::size_t i) { return members_[i] == member; }) !=
      plist::detail::PositionIndex::kNone) {
    return false;
  }
  // The size before push_back is the position the new member will get: with three members held, it
  // is indexed as 3. Swapping these two lines would record a position one too high.
  index_.add(hash, members_.size());
  members_.push_back(std::move(member));
  return true;
}

void ObjectSet::reserve(std::size_t n) {
  members_.reserve(n);
  index_.reserve(n);
}

bool ObjectSet::operator==(const ObjectSet& other) const {
  if (size() != other.size()) {
    return false;
  }
  // Members are unique on both sides, so with equal sizes it is enough to check one direction.
  // Order plays no part: {1, 2} equals {2, 1}.
  return std::all_of(members_.begin(), members_.end(),
                     [&](const Object& member) { return other.contains(member); });
}

bool CodedObject::operator==(const CodedObject& other) const {
  const auto nameOf = [](const ObjectClass* c) {
    return c != nullptr ? std::string_view(c->name()) : std::string_view();
  };
  // Classes are compared by name rather than by address, so two descriptors with the same name
  // count as one class. A null class counts as the empty name.
  const std::string_view mine = nameOf(objectClass);
  const std::string_view theirs = nameOf(other.objectClass);
  return mine == theirs && fields == other.fields;
}

// Object

Object Object::opaque(std::string className, std::string description) {
  Object object;
  // The shared allocation is also the object's identity: two calls with the same texts give
  // objects that compare unequal.
  object.v_ = std::make_shared<const OpaqueObject>(
      OpaqueObject{std::move(className), std::move(description)});
  return object;
}

// Converts the whole tree by recursion, and no kind is refused. The way back is narrower: a null
// held by a dictionary and a uid both convert here, yet toPlist() gives nothing for them.
Object Object::fromPlist(const plist::Value& value) {
  switch (value.kind()) {
    case plist::Kind::Null:
      return Object();
    case plist::Kind::Dictionary: {
      // The keys of a property-list dictionary are already unique.
      ObjectDictionary dictionary;
      dictionary.reserve(value.asDictionary()->size());
      for (const auto& entry : *value.asDictionary()) {
        dictionary.appendUnique(entry.key, fromPlist(entry.value));
      }
      return dictionary;
    }
    case plist::Kind::Array: {
      ObjectArray array;
      array.reserve(value.asArray()->size());
      for (const plist::Value& element : *value.asArray()) {
        array.push_back(fromPlist(element));
      }
      return array;
    }
    case plist::Kind::String:
      return *value.asString();
    case plist::Kind::Data:
      return *value.asData();
    case plist::Kind::Integer:
      return *value.asInteger();
    case plist::Kind::Real:
      return *value.asReal();
    case plist::Kind::Boolean:
      return *value.asBoolean();
    case plist::Kind::Date:
      return *value.asDate();
    // A uid has no object kind of its own, so it becomes an opaque object that keeps the number
    // only in its text: 7 gives "<uid 7>".
    case plist::Kind::Uid:
      return opaque("uid", "<uid " + std::to_string(value.asUid()->value) + ">");
  }
  return Object();
}

namespace {

// All or nothing: one value without a property-list form, at any depth, makes the whole result
// empty. insideArray describes the direct parent only, so an array holding a null converts, while
// an array holding a dictionary with a null value does not.
std::optional<plist::Value> toPlistIn(const Object& object, bool insideArray) {
  switch (object.kind()) {
    case ObjectKind::Null:
      // A property-list null is only a placeholder between array elements.
      if (insideArray) {
        return plist::Value();
      }
      return std::nullopt;
    case ObjectKind::String:
      return plist::Value(*object.asString());
    case ObjectKind::Integer:
      return plist::Value(*object.asInteger());
    case ObjectKind::Real:
      return plist::Value(*object.asReal());
    case ObjectKind::Boolean:
      return plist::Value(*object.asBoolean());
    case ObjectKind::Data:
      return plist::Value(*object.asData());
    case ObjectKind::Date:
      return plist::Value(*object.asDate());
    case ObjectKind::Array: {
      plist::Array array;
      array.reserve(object.asArray()->size());
      for (const Object& element : *object.asArray()) {
        auto converted = toPlistIn(element, true);
        if (!converted) {
          return std::nullopt;
        }
        array.push_back(std::move(*converted));
      }
      return plist::Value(std::move(array));
    }
    case ObjectKind::Dictionary: {
      plist::Dictionary dictionary;
      dictionary.reserve(object.asDictionary()->size());
      for (const auto& entry : *object.asDictionary()) {
        auto converted = toPlistIn(entry.value, false);
        if (!converted) {
          return std::nullopt;
        }
        dictionary.appendUnique(entry.key, std::move(*converted));
      }
      return plist::Value(std::move(dictionary));
    }
    // These kinds have no property-list form whatever they hold, so even an empty set is refused.
    case ObjectKind::Url:
    case ObjectKind::Set:
    case ObjectKind::Error:
    case ObjectKind::Coded:
    case ObjectKind::Opaque:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      text += separator;
    }
    text += parts[i];
  }
  return text;
}

}  // namespace

// Starts as if outside an array, so a null root gives no value.
std::optional<plist::Value> Object::toPlist() const { return toPlistIn(*this, false); }

const OpaqueObject* Object::asOpaque() const {
  const auto* held = std::get_if<std::shared_ptr<const OpaqueObject>>(&v_);
  return held != nullptr ? held->get() : nullptr;
}

// The view points into text owned by the class descriptor or, for an opaque object, by the
// object's shared state, so it must not outlive that owner.
std::string_view Object::className() const {
  switch (kind()) {
    case ObjectKind::Null:
      return ObjectClass::null().name();
    case ObjectKind::String:
      return ObjectClass::string().name();
    case ObjectKind::Integer:
    case ObjectKind::Real:
    case ObjectKind::Boolean:
      return ObjectClass::number().name();
    case ObjectKind::Data:
      return ObjectClass::data().name();
    case ObjectKind::Date:
      return ObjectClass::date().name();
    case ObjectKind::Url:
      return ObjectClass::url().name();
    case ObjectKind::Array:
      return ObjectClass::array().name();
    case ObjectKind::Dictionary:
      return ObjectClass::dictionary().name();
    case ObjectKind::Set:
      return ObjectClass::set().name();
    case ObjectKind::Error:
      return ObjectClass::error().name();
    case ObjectKind::Coded: {
      // A coded object may lack a class; its name is then empty, as in the comparison of coded
      // objects.
      const ObjectClass* objectClass = asCoded()->objectClass;
      return objectClass != nullptr ? std::string_view(objectClass->name()) : std::string_view();
    }
    case ObjectKind::Opaque:
      return asOpaque()->className;
  }
  return {};
}

bool Object::isKindOf(const ObjectClass& objectClass) const {
  if (!objectClass.isCodedClass()) {
    // Each kind is one bit of the mask, so one class can cover several: integers, reals and
    // booleans are all of class number().
    return (objectClass.kinds_ & (1u << static_cast<unsigned>(kind()))) != 0;
  }
  // A coded class is matched by name, and a coded object without a class matches none.
  const CodedObject* coded = asCoded();
  return coded != nullptr && coded->objectClass != nullptr &&
         coded->objectClass->name() == objectClass.name();
}

std::string Object::description() const {
  // Anything with a property-list form is described by the shared formatter. The switch below
  // therefore sees an array or dictionary only when something inside it has no such form, and
  // plain strings and numbers do not get that far.
  if (auto value = toPlist()) {
    return qb::detail::describeValue(*value);
  }
  switch (kind()) {
    case ObjectKind::Null:
      return "<null>";
    case ObjectKind::Url:
      return asUrl()->absoluteString;
    case ObjectKind::Array: {
      std::vector<std::string> parts;
      for (const Object& element : *asArray()) {
        parts.push_back(element.description());
      }
      return "(" + joined(parts, ", ") + ")";
    }
    case ObjectKind::Dictionary: {
      std::string text = "{";
      for (const auto& entry : *asDictionary()) {
        // Each entry brings its own leading space and semicolon. A dictionary with a null under k
        // fails the conversion above and reads "{ k = <null>; }".
        text += " " + entry.key + " = " + entry.value.description() + ";";
      }
      return text + " }";
    }
    case ObjectKind::Set: {
      std::vector<std::string> parts;
      for (const Object& member : *asSet()) {
        parts.push_back(member.description());
      }
      // The doubled brackets tell a set from an array: one holding only a null reads "{(<null>)}".
      return "{(" + joined(parts, ", ") + ")}";
    }
    case ObjectKind::Error: {
      const JXError& error = *asError();
      return "JXError " + error.domain() + " " + std::to_string(error.code()) + ": " +
             error.localizedDescription();
    }
    case ObjectKind::Coded:
      return "<" + std::string(className()) + ">";
    case ObjectKind::Opaque:
      return asOpaque()->description;
    default:
      return {};
  }
}

bool Object::operator==(const Object& other) const {
  // Values of different kinds are never equal, so integer 1 differs from real 1.0. The check also
  // makes the dereferences of other below valid, as both sides then hold the same kind.
  if (kind() != other.kind()) {
    return false;
  }
  switch (kind()) {
    case ObjectKind::Null:
      return true;
    case ObjectKind::String:
      return *asString() == *other.asString();
    case ObjectKind::Integer:
      return *asInteger() == *other.asInteger();
    case ObjectKind::Real:
      return plist::sameReal(*asReal(), *other.asReal());
    case ObjectKind::Boolean:
      return *asBoolean() == *other.asBoolean();
    case ObjectKind::Data:
      return *asData() == *other.asData();
    case ObjectKind::Date:
      return plist::sameReal(asDate()->secondsSinceReference,
                             other.asDate()->secondsSinceReference);
    case ObjectKind::Url:
      return *asUrl() == *other.asUrl();
    case ObjectKind::Array:
      return *asArray() == *other.asArray();
    case ObjectKind::Dictionary:
      return *asDictionary() == *other.asDictionary();
    case ObjectKind::Set:
      return *asSet() == *other.asSet();
    case ObjectKind::Error:
      return *asError() == *other.asError();
    case ObjectKind::Coded:
      return *asCoded() == *other.asCoded();
    case ObjectKind::Opaque:
      // Compares addresses, so an opaque object equals only one that shares its state, whatever
      // the texts say.
      return asOpaque() == other.asOpaque();
  }
  return false;
}

namespace {

// The result depends on the order of the arguments, which suits sequences; code that must ignore
// order adds hashes up first and mixes the sum.
std::uint32_t mix(std::uint32_t seed, std::uint32_t value) {
  // The combining step of the usual hash_combine, widened to 64 bits and folded back.
  std::uint64_t h = seed ^ (value + 0x9e3779b97f4a7c15ULL + (std::uint64_t{seed} << 6) + (seed >> 2));
  h *= 0xff51afd7ed558ccdULL;
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

std::uint32_t hashBits(std::uint64_t bits) {
  // The low bits of a product depend only on the low bits of its factors, so the high half is
  // folded down before multiplying and again before the cast drops it.
  bits ^= bits >> 33;
  bits *= 0xc4ceb9fe1a85ec53ULL;
  bits ^= bits >> 33;
  return static_cast<std::uint32_t>(bits);
}

// Agrees with plist::sameReal: every NaN hashes alike.
std::uint32_t hashReal(double real) {
  // Only a NaN differs from itself. NaNs come in many bit patterns, so hashing their bits would
  // give equal values different hashes.
  if (real != real) {
    return 0x7ff80000u;
  }
  std::uint64_t bits = 0;
  std::memcpy(&bits, &real, sizeof bits);
  return hashBits(bits);
}

std::uint32_t hashText(std::string_view text) { return plist::detail::PositionIndex::hashKey(text); }

// Order-free: the sum of the entries' hashes, as equality ignores the order.
std::uint32_t hashEntries(const ObjectDictionary& dictionary) {
  std::uint32_t sum = 0;
  for (const auto& entry : dictionary) {
    // Key and value are mixed before adding, so swapping the values of two keys changes the sum's
    // terms. The unsigned sum wraps on overflow, which does no harm here.
    sum += mix(hashText(entry.key), entry.value.hash());
  }
  return mix(static_cast<std::uint32_t>(dictionary.size()), sum);
}

}  // namespace

// Equal objects must get equal hashes, so each case may use only what operator== compares. The
// kind is the seed, which sets the boolean true apart from the integer 1.
std::uint32_t Object::hash() const {
  const auto seed = static_cast<std::uint32_t>(kind());
  switch (kind()) {
    case ObjectKind::Null:
      return seed;
    case ObjectKind::String:
      return mix(seed, hashText(*asString()));
    case ObjectKind::Integer:
      // Signedness goes into the seed because the 64 bits alone do not show it.
      return mix(seed + (asInteger()->isUnsigned() ? 0x100u : 0u),
                 hashBits(asInteger()->asUnsigned()));
    case ObjectKind::Real:
      return mix(seed, hashReal(*asReal()));
    case ObjectKind::Boolean:
      return mix(seed, *asBoolean() ? 1u : 0u);
    case ObjectKind::Data:
      // The bytes are hashed like text; the seed keeps them apart from a string with the same
      // bytes.
      return mix(seed, hashText(asData()->view()));
    case ObjectKind::Date:
      return mix(seed, hashReal(asDate()->secondsSinceReference));
    case ObjectKind::Url:
      return mix(seed, hashText(asUrl()->absoluteString));
    case ObjectKind::Array: {
      std::uint32_t h = seed;
      for (const Object& element : *asArray()) {
        // Chained, so the order of elements counts; an empty array hashes to its seed.
        h = mix(h, element.hash());
      }
      return h;
    }
    case ObjectKind::Dictionary:
      return mix(seed, hashEntries(*asDictionary()));
    case ObjectKind::Set: {
      std::uint32_t sum = 0;
      for (const Object& member : *asSet()) {
        // Added rather than chained, because sets with the same members in another order are
        // equal.
        sum += member.hash();
      }
      return mix(seed, mix(static_cast<std::uint32_t>(asSet()->size()), sum));
    }
    case ObjectKind::Error:
      // Equal errors have the same domain and code; the rest is left to equality.
      return mix(mix(seed, hashText(asError()->domain())),
                 hashBits(static_cast<std::uint64_t>(asError()->code())));
    case ObjectKind::Coded:
      return mix(mix(seed, hashText(className())), hashEntries(asCoded()->fields));
    case ObjectKind::Opaque: {
      // Matches the comparison by address. Such a hash holds only within one run of the process,
      // so it must not be stored.
      return mix(seed, hashBits(reinterpret_cast<std::uintptr_t>(asOpaque())));
    }
  }
  return seed;
}

// ObjectClass

ObjectClass::ObjectClass(std::string name, std::initializer_list<ObjectKind> kinds)
    : name_(std::move(name)) {
  for (ObjectKind kind : kinds) {
    // Gathers the kinds into the mask that Object::isKindOf tests, so listing a kind twice changes
    // nothing.
    kinds_ |= 1u << static_cast<unsigned>(kind);
  }
}

// Takes member classes instead of kinds. The descriptors are held by pointer and not owned, so
// they have to outlive this one.
ObjectClass::ObjectClass(std::string name, std::vector<const ObjectClass*> memberClasses)
    : name_(std::move(name)), ownMembers_(true), members_(std::move(memberClasses)) {}

const ObjectClass& ObjectClass::null() {
  static const ObjectClass c("null", {ObjectKind::Null});
  return c;
}
const ObjectClass& ObjectClass::string() {
  static const ObjectClass c("string", {ObjectKind::String});
  return c;
}
const ObjectClass& ObjectClass::number() {
  static const ObjectClass c("number",
                             {ObjectKind::Integer, ObjectKind::Real, ObjectKind::Boolean});
  return c;
}
const ObjectClass& ObjectClass::data() {
  static const ObjectClass c("data", {ObjectKind::Data});
  return c;
}
const ObjectClass& ObjectClass::date() {
  static const ObjectClass c("date", {ObjectKind::Date});
  return c;
}
const ObjectClass& ObjectClass::url() {
  static const ObjectClass c("url", {ObjectKind::Url});
  return c;
}
const ObjectClass& ObjectClass::array() {
  static const ObjectClass c("array", {ObjectKind::Array});
  return c;
}
const ObjectClass& ObjectClass::dictionary() {
  static const ObjectClass c("dictionary", {ObjectKind::Dictionary});
  return c;
}
const ObjectClass& ObjectClass::set() {
  static const ObjectClass c("set", {ObjectKind::Set});
  return c;
}
const ObjectClass& ObjectClass::error() {
  static const ObjectClass* const c = [] {
    // Allocated and never deleted, so the descriptor stays valid until the process ends, even
    // while other statics are being destroyed.
    auto* made = new ObjectClass("error", {ObjectKind::Error});
    made->ownMembers_ = true;
    // The list includes the error class itself, so an error may hold another error. It uses the
    // local pointer because calling error() here would re-enter the initialisation still under
    // way. Sets and nulls are not listed.
    made->members_ = {made,      &dictionary(), &array(), &string(),
                      &number(), &data(),       &date(),  &url()};
    return made;
  }();
  return *c;
}

const ClassList& errorArchiveClasses() { return ObjectClass::error().memberClasses(); }

}  // namespace qb::archive

// The object form of an error's user info.

JXError JXError::withObjectUserInfo(std::string domain, std::int64_t code,
                                    const qb::archive::ObjectDictionary& userInfo,
                                    std::shared_ptr<const JXError> underlyingError) {
  qb::plist::Dictionary info;
  // The whole user info in its own order, kept only when some entry has no property-list form.
  auto objects = std::make_shared<qb::archive::ObjectDictionary>();
  bool onlyPlistValues = true;
  for (const auto& entry : userInfo) {
    if (entry.key == JXUnderlyingErrorKey) {
      // An error under this key becomes the underlying error unless the caller passed one, which
      // takes precedence. Either way the entry is left out of both dictionaries. A value under
      // this key that is not an error is treated like any other entry.
      if (const JXError* cause = entry.value.asError()) {
        if (underlyingError == nullptr) {
          underlyingError = std::make_shared<const JXError>(*cause);
        }
        continue;
      }
    }
    // Recorded for each remaining entry, since it is not yet known whether a later one will lack a
    // property-list form. With a = "x" and b = a URL, info gets only a, while objects gets both
    // and is kept.
    objects->set(entry.key, entry.value);
    if (auto value = entry.value.toPlist()) {
      info.set(entry.key, std::move(*value));
    } else {
      onlyPlistValues = false;
    }
  }
  JXError error(std::move(domain), code, std::move(info), std::move(underlyingError));
  if (!onlyPlistValues) {
    error.objects_ = std::move(objects);
  }
  return error;
}

qb::archive::ObjectDictionary JXError::objectUserInfo() const {
  qb::archive::ObjectDictionary info;
  // The object form, when present, is the full set of entries, whereas userInfo_ then lacks those
  // that could not be converted. Without it, userInfo_ is complete and is converted back.
  if (objects_ != nullptr) {
    info = *objects_;
  } else {
    for (const auto& entry : userInfo_) {
      info.set(entry.key, qb::archive::Object::fromPlist(entry.value));
    }
  }
  if (underlying_ != nullptr) {
    // The underlying error is stored apart from the other entries, so it is put back last; its
    // first place in the order is not recorded.
    info.set(JXUnderlyingErrorKey, qb::archive::Object(*underlying_));
  }
  return info;
}
