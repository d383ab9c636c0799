/// \file Objects that cross process boundaries: the values of keyed archives and of service
/// replies, and the user info of errors.
///
/// A property list holds only a few kinds of value. What travels between our processes, and what
/// an error's user info may hold, is wider: URLs, sets, nulls, errors, objects of our own classes
/// that code themselves, and objects that can only describe themselves. `qb::archive::Object` is
/// that wider value. Like `plist::Value` it is a value type: copying copies the tree. The only
/// exception is an opaque object (one known by its class name and description alone), which has
/// identity: copies of one refer to the same object, and two opaque objects are equal only when
/// they are the same object.
///
/// Classes name what an object is, for allow-lists and for stripping: the value classes
/// ("string", "number", ...), the classes of ours that code themselves, and the class names of
/// opaque objects. The number class covers integers, reals and booleans.
#pragma once

#include <quorbis/foundation/Export.h>
#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/PlistValue.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qb::archive {

class Object;
class ObjectClass;

enum class ObjectKind : std::uint8_t {
  Null,
  String,
  Integer,
  Real,
  Boolean,
  Data,
  Date,
  Url,
  Array,
  Dictionary,
  Set,
  Error,
  Coded,   // an object of one of our classes that codes itself
  Opaque,  // an object without a coded form
};

/// A URL, kept as its absolute text.
struct Url {
  std::string absoluteString;
  bool operator==(const Url&) const = default;
};

using ObjectArray = std::vector<Object>;
using ObjectDictionaryEntry = plist::OrderedEntry<Object>;

/// String keys to objects, in insertion order; keys are unique (`set` replaces, in place).
/// Equality ignores the order. The same dictionary as the property-list value's.
class ObjectDictionary : public plist::OrderedDictionary<Object> {
 public:
  using OrderedDictionary::OrderedDictionary;
};

/// Distinct objects, in insertion order; equality ignores the order. Members are found by a hash
/// of their value, so building and comparing sets is linear.
class QB_EXPORT ObjectSet {
 public:
  ObjectSet();
  ~ObjectSet();
  ObjectSet(const ObjectSet&);
  ObjectSet(ObjectSet&&) noexcept;
  ObjectSet& operator=(const ObjectSet&);
  ObjectSet& operator=(ObjectSet&&) noexcept;
  ObjectSet(std::initializer_list<Object> members);

  std::size_t size() const;
  bool empty() const;
  std::vector<Object>::const_iterator begin() const;
  std::vector<Object>::const_iterator end() const;
  bool contains(const Object& member) const;
  /// Adds `member` unless an equal one is there; false when it was.
  bool insert(Object member);
  void reserve(std::size_t n);

  bool operator==(const ObjectSet& other) const;

 private:
  std::vector<Object> members_;
  plist::detail::PositionIndex index_;
};

/// The coded form of an object of one of our classes: its class and the keyed fields it wrote.
struct QB_EXPORT CodedObject {
  const ObjectClass* objectClass = nullptr;
  ObjectDictionary fields;
  /// Same class name and equal fields.
  bool operator==(const CodedObject& other) const;
};

/// What is known of an object without a coded form.
struct OpaqueObject {
  std::string className;
  std::string description;
};

class QB_EXPORT Object {
 public:
  Object() = default;                                                        // null
  Object(std::nullptr_t) {}                                                  // NOLINT
  Object(std::string s) : v_(std::move(s)) {}                                // NOLINT
  Object(std::string_view s) : v_(std::string(s)) {}                         // NOLINT
  Object(const char* s) : v_(std::string(s)) {}                              // NOLINT
  Object(plist::Integer i) : v_(i) {}                                        // NOLINT
  Object(int i) : v_(plist::Integer(static_cast<std::int64_t>(i))) {}        // NOLINT
  Object(long i) : v_(plist::Integer(static_cast<std::int64_t>(i))) {}       // NOLINT
  Object(long long i) : v_(plist::Integer(static_cast<std::int64_t>(i))) {}  // NOLINT
  Object(double r) : v_(r) {}                                                // NOLINT
  Object(bool b) : v_(b) {}                                                  // NOLINT
  Object(plist::Data d) : v_(std::move(d)) {}                                // NOLINT
  Object(plist::Date d) : v_(d) {}                                           // NOLINT
  Object(Url u) : v_(std::move(u)) {}                                        // NOLINT
  Object(ObjectArray a) : v_(std::move(a)) {}                                // NOLINT
  Object(ObjectDictionary d) : v_(std::move(d)) {}                           // NOLINT
  Object(ObjectSet s) : v_(std::move(s)) {}                                  // NOLINT
  Object(JXError e) : v_(std::move(e)) {}                                    // NOLINT
  Object(CodedObject c) : v_(std::move(c)) {}                                // NOLINT

  /// A new object without a coded form. It cannot be archived; cleaning for transfer turns it into
  /// its description.
  static Object opaque(std::string className, std::string description);

  /// The same tree as objects. A UID (which only the binary form's object references use) has no
  /// object of its own and becomes an opaque "uid" object.
  static Object fromPlist(const plist::Value& value);
  /// The same tree as a property-list value, or nothing when some part has no property-list form
  /// (a URL, set, error, coded or opaque object, or a null anywhere but inside an array).
  std::optional<plist::Value> toPlist() const;

  ObjectKind kind() const { return static_cast<ObjectKind>(v_.index()); }
  bool isNull() const { return kind() == ObjectKind::Null; }
  bool isNumber() const {
    return kind() == ObjectKind::Integer || kind() == ObjectKind::Real ||
           kind() == ObjectKind::Boolean;
  }

  const std::string* asString() const { return std::get_if<std::string>(&v_); }
  const plist::Integer* asInteger() const { return std::get_if<plist::Integer>(&v_); }
  const double* asReal() const { return std::get_if<double>(&v_); }
  const bool* asBoolean() const { return std::get_if<bool>(&v_); }
  const plist::Data* asData() const { return std::get_if<plist::Data>(&v_); }
  const plist::Date* asDate() const { return std::get_if<plist::Date>(&v_); }
  const Url* asUrl() const { return std::get_if<Url>(&v_); }
  const ObjectArray* asArray() const { return std::get_if<ObjectArray>(&v_); }
  ObjectArray* asArray() { return std::get_if<ObjectArray>(&v_); }
  const ObjectDictionary* asDictionary() const { return std::get_if<ObjectDictionary>(&v_); }
  ObjectDictionary* asDictionary() { return std::get_if<ObjectDictionary>(&v_); }
  const ObjectSet* asSet() const { return std::get_if<ObjectSet>(&v_); }
  const JXError* asError() const { return std::get_if<JXError>(&v_); }
  const CodedObject* asCoded() const { return std::get_if<CodedObject>(&v_); }
  const OpaqueObject* asOpaque() const;

  /// The name of the object's class: a value class name, a coded class's name, or the class name
  /// an opaque object was made with.
  std::string_view className() const;
  /// True when the object is an instance of `objectClass`.
  bool isKindOf(const ObjectClass& objectClass) const;
  /// A printed form for messages: property-list values as the message tables print them, sets
  /// as "{(a, b)}", errors by domain, code and description, other objects by class and description.
  std::string description() const;

  /// Deep equality by value, kinds strict (as for property-list values, reals and dates by the
  /// same rule); opaque objects by identity.
  bool operator==(const Object& other) const;
  /// A hash that agrees with equality: equal objects hash alike.
  std::uint32_t hash() const;

 private:
  // The order of the alternatives is the order of ObjectKind.
  std::variant<std::monostate, std::string, plist::Integer, double, bool, plist::Data, plist::Date,
               Url, ObjectArray, ObjectDictionary, ObjectSet, JXError, CodedObject,
               std::shared_ptr<const OpaqueObject>>
      v_;
};

/// A class of objects, for allow-lists and stripping.
class QB_EXPORT ObjectClass {
 public:
  // The value classes.
  static const ObjectClass& null();
  static const ObjectClass& string();
  static const ObjectClass& number();  // integers, reals and booleans
  static const ObjectClass& data();
  static const ObjectClass& date();
  static const ObjectClass& url();
  static const ObjectClass& array();
  static const ObjectClass& dictionary();
  static const ObjectClass& set();
  /// Errors decode their user info with the archive classes of errors (see below).
  static const ObjectClass& error();

  /// A class of ours that codes itself. Its fields are decoded with `memberClasses` and nothing
  /// else, whatever the allow-list of the call; containers among them apply the same list to what
  /// they hold. The classes must outlive this one (they are usually function-local statics).
  ObjectClass(std::string name, std::vector<const ObjectClass*> memberClasses);

  const std::string& name() const { return name_; }
  /// True for the classes that code themselves (errors included): they carry their own list of
  /// member classes.
  bool hasMemberClasses() const { return ownMembers_; }
  const std::vector<const ObjectClass*>& memberClasses() const { return members_; }
  bool isCodedClass() const { return kinds_ == 0; }

  ObjectClass(const ObjectClass&) = delete;
  ObjectClass& operator=(const ObjectClass&) = delete;

 private:
  friend class Object;
  ObjectClass(std::string name, std::initializer_list<ObjectKind> kinds);

  std::string name_;
  std::uint32_t kinds_ = 0;  // the value kinds that are instances; 0 for coded classes
  bool ownMembers_ = false;
  std::vector<const ObjectClass*> members_;
};

using ClassList = std::vector<const ObjectClass*>;

/// The eight classes an archived error may hold in its user info: error, dictionary, array,
/// string, number, data, date, URL.
QB_EXPORT const ClassList& errorArchiveClasses();

}  // namespace qb::archive

namespace qb::plist {
extern template class OrderedDictionary<archive::Object>;
}  // namespace qb::plist
