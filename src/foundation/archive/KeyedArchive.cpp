/*
 * Converts object graphs to binary property lists and back. The encoder writes scalars as
 * themselves and everything else as an array that starts with a class tag; the decoder reverses
 * this, but builds just what the caller's class list allows. The two must agree on tags, element
 * order and depth counting, so a change to one form needs the same change on the other side.
 * Errors and coded objects switch to a class list of their own for their members. Reading takes
 * two steps: open() checks the container, and decodeRootObject() checks the classes.
 */
#include "foundation/archive/KeyedArchive.h"

#include <quorbis/foundation/PlistCodec.h>

#include <algorithm>
#include <limits>

namespace qb::archive {

namespace {

using plist::Value;

// The container: {"QBKeyedArchive": version, "root": form}.
constexpr std::string_view kFormatKey = "QBKeyedArchive";
constexpr std::string_view kRootKey = "root";
constexpr std::int64_t kFormatVersion = 1;

// Class tags: the first element of every archived object that is not a property-list scalar.
constexpr std::string_view kArrayTag = "array";
constexpr std::string_view kDictionaryTag = "dictionary";
constexpr std::string_view kSetTag = "set";
constexpr std::string_view kUrlTag = "url";
constexpr std::string_view kNullTag = "null";
constexpr std::string_view kErrorTag = "error";
constexpr std::string_view kObjectTag = "object";

// Carries no value type, so the same call can be returned from functions whose Expected holds a
// Value, an Object or a dictionary.
Unexpected<ArchiveError> failure(std::string message) {
  return Unexpected(ArchiveError{std::move(message)});
}

// Matches by the address of the class object, so a listed class admits exactly itself. The decoder
// uses it for tagged forms, where there is no object yet to ask.
bool allows(const ClassList& allowed, const ObjectClass& objectClass) {
  return std::find(allowed.begin(), allowed.end(), &objectClass) != allowed.end();
}

// Asks the object itself, so a listed class also admits whatever isKindOf() counts under it. Null
// entries in the list are passed over.
bool allowsObject(const ClassList& allowed, const Object& object) {
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const ObjectClass* c) { return c != nullptr && object.isKindOf(*c); });
}

std::string notAllowed(std::string_view className) {
  return "class '" + std::string(className) + "' is not allowed here";
}

// Writing. `members` is the class list in effect inside an error or a coded object (null at the
// root and in containers outside them, where anything with a coded form may appear).

class Encoder {
 public:
  // Depth and class are checked before anything is converted, so a refused object fails the whole
  // archive rather than being left out. Scalars need no tag, because a tag is looked for just at
  // the start of an array: the string "array" stays a plain string, while an empty array becomes
  // ["array"].
  Expected<Value, ArchiveError> encode(const Object& object, const ClassList* members,
                                       std::size_t depth) {
    if (depth > kMaxArchiveDepth) {
      return failure("nesting deeper than " + std::to_string(kMaxArchiveDepth) + " levels");
    }
    if (members != nullptr && !allowsObject(*members, object)) {
      return failure(notAllowed(object.className()));
    }
    switch (object.kind()) {
      case ObjectKind::String:
        return Value(*object.asString());
      case ObjectKind::Integer:
        return Value(*object.asInteger());
      case ObjectKind::Real:
        return Value(*object.asReal());
      case ObjectKind::Boolean:
        return Value(*object.asBoolean());
      case ObjectKind::Data:
        return Value(*object.asData());
      case ObjectKind::Date:
        return Value(*object.asDate());
      case ObjectKind::Null:
        return Value(plist::Array{Value(kNullTag)});
      case ObjectKind::Url:
        return Value(plist::Array{Value(kUrlTag), Value(object.asUrl()->absoluteString)});
      case ObjectKind::Array:
        return sequence(kArrayTag, *object.asArray(), members, depth);
      case ObjectKind::Set:
        return sequence(kSetTag, *object.asSet(), members, depth);
      case ObjectKind::Dictionary:
        return dictionary(*object.asDictionary(), members, depth);
      case ObjectKind::Error: {
        const JXError& error = *object.asError();
        // The user info is held to the error class list, not to the list in effect outside. The
        // decoder applies the same list, so what is written here can be read back.
        auto info = dictionary(error.objectUserInfo(), &errorArchiveClasses(), depth + 1);
        if (!info) {
          // Puts the domain and code before the inner message, so that a failure deep inside names
          // the errors it passed through.
          return failure("error " + error.domain() + " " + std::to_string(error.code()) + ": " +
                         info.error().message);
        }
        return Value(plist::Array{Value(kErrorTag), Value(error.domain()), Value(error.code()),
                                  std::move(info).value()});
      }
      case ObjectKind::Coded: {
        const CodedObject& coded = *object.asCoded();
        // The name written below comes from the class and is what the decoder looks the class up
        // by, so an object without one cannot be archived.
        if (coded.objectClass == nullptr) {
          return failure("coded object without a class");
        }
        // Members are checked against the class's own list from here down, whatever list applied
        // to the object itself.
        auto fields = dictionary(coded.fields, &coded.objectClass->memberClasses(), depth + 1);
        if (!fields) {
          return failure(coded.objectClass->name() + ": " + fields.error().message);
        }
        return Value(plist::Array{Value(kObjectTag), Value(coded.objectClass->name()),
                                  std::move(fields).value()});
      }
      case ObjectKind::Opaque:
        return failure("class '" + std::string(object.className()) + "' has no coded form");
    }
    return failure("unknown object");
  }

 private:
  // Serves arrays and sets alike, as both are walked element by element and differ just in the
  // tag. Elements keep the class list of their container and lie one level deeper.
  template <typename Members>
  Expected<Value, ArchiveError> sequence(std::string_view tag, const Members& elements,
                                         const ClassList* members, std::size_t depth) {
    plist::Array form{Value(tag)};
    for (const Object& element : elements) {
      auto encoded = encode(element, members, depth + 1);
      if (!encoded) {
        return encoded;
      }
      form.push_back(std::move(encoded).value());
    }
    return Value(std::move(form));
  }

  Expected<Value, ArchiveError> dictionary(const ObjectDictionary& entries,
                                           const ClassList* members, std::size_t depth) {
    // Repeats the check of encode(), because the error and coded cases come here directly with a
    // deeper level.
    if (depth > kMaxArchiveDepth) {
      return failure("nesting deeper than " + std::to_string(kMaxArchiveDepth) + " levels");
    }
    // Keys and values follow the tag in one flat array. The entries a = 1 and b = ["x"] give
    // ["dictionary", "a", 1, "b", ["array", "x"]], which is 1 + 2 * 2 = 5 elements.
    plist::Array form{Value(kDictionaryTag)};
    form.reserve(1 + 2 * entries.size());
    for (const auto& entry : entries) {
      auto encoded = encode(entry.value, members, depth + 1);
      if (!encoded) {
        return encoded;
      }
      form.push_back(Value(entry.key));
      form.push_back(std::move(encoded).value());
    }
    return Value(std::move(form));
  }
};

// Reading. Every step checks the shape before it uses a part, and the class before it builds.

class Decoder {
 public:
  // Scalars are converted and then checked against the list; arrays go to tagged(), which checks
  // the class for each tag. The depth limit comes first, so hostile or broken nesting ends in an
  // error instead of endless recursion.
  Expected<Object, ArchiveError> decode(const Value& form, const ClassList& allowed,
                                        std::size_t depth) const {
    if (depth > kMaxArchiveDepth) {
      return failure("nesting deeper than " + std::to_string(kMaxArchiveDepth) + " levels");
    }
    Object scalar;
    switch (form.kind()) {
      case plist::Kind::String:
        scalar = Object(*form.asString());
        break;
      case plist::Kind::Integer:
        scalar = Object(*form.asInteger());
        break;
      case plist::Kind::Real:
        scalar = Object(*form.asReal());
        break;
      case plist::Kind::Boolean:
        scalar = Object(*form.asBoolean());
        break;
      case plist::Kind::Data:
        scalar = Object(*form.asData());
        break;
      case plist::Kind::Date:
        scalar = Object(*form.asDate());
        break;
      case plist::Kind::Array:
        return tagged(*form.asArray(), allowed, depth);
      case plist::Kind::Null:
      // The encoder writes dictionaries and nulls as tagged arrays, so these kinds never stand for
      // an object in this format.
      case plist::Kind::Dictionary:
      case plist::Kind::Uid:
        return failure(std::string("a ") + std::string(plist::kindName(form.kind())) +
                       " is not an archived object");
    }
    if (!allowsObject(allowed, scalar)) {
      return failure(notAllowed(scalar.className()));
    }
    return scalar;
  }

 private:
  // The tag must be a string in first place; an empty array has none and is refused. Past this
  // point the form has at least one element, which the size arithmetic below relies on.
  Expected<Object, ArchiveError> tagged(const plist::Array& form, const ClassList& allowed,
                                        std::size_t depth) const {
    const std::string* tag = form.empty() ? nullptr : form[0].asString();
    if (tag == nullptr) {
      return failure("archived object without a class tag");
    }
    if (*tag == kArrayTag || *tag == kSetTag) {
      const bool isSet = *tag == kSetTag;
      // The container's class must be listed as well as those of its elements, which are decoded
      // with the same list.
      if (!allows(allowed, isSet ? ObjectClass::set() : ObjectClass::array())) {
        return failure(notAllowed(*tag));
      }
      ObjectArray elements;
      ObjectSet members;
      if (isSet) {
        // Cannot wrap below zero, since the tag itself is one element: ["set", 1, 2] reserves 2.
        members.reserve(form.size() - 1);
      } else {
        elements.reserve(form.size() - 1);
      }
      for (std::size_t i = 1; i < form.size(); ++i) {
        auto element = decode(form[i], allowed, depth + 1);
        if (!element) {
          return element;
        }
        if (!isSet) {
          // insert() reports whether the member was new. A repeated one fails the archive, as
          // dropping it silently would give a set smaller than the form.
          elements.push_back(std::move(element).value());
        } else if (!members.insert(std::move(element).value())) {
          return failure("set with a repeated member");
        }
      }
      return isSet ? Object(std::move(members)) : Object(std::move(elements));
    }
    if (*tag == kDictionaryTag) {
      if (!allows(allowed, ObjectClass::dictionary())) {
        return failure(notAllowed(*tag));
      }
      auto entries = dictionaryBody(form, allowed, depth);
      if (!entries) {
        return Unexpected(std::move(entries).error());
      }
      return Object(std::move(entries).value());
    }
    if (*tag == kUrlTag) {
      if (!allows(allowed, ObjectClass::url())) {
        return failure(notAllowed(*tag));
      }
      if (form.size() != 2 || !form[1].isString()) {
        return failure("url form of the wrong shape");
      }
      return Object(Url{*form[1].asString()});
    }
    if (*tag == kNullTag) {
      if (!allows(allowed, ObjectClass::null())) {
        return failure(notAllowed(*tag));
      }
      if (form.size() != 1) {
        return failure("null form of the wrong shape");
      }
      // A default-constructed object is the null object.
      return Object();
    }
    if (*tag == kErrorTag) {
      return error(form, allowed, depth);
    }
    if (*tag == kObjectTag) {
      return coded(form, allowed, depth);
    }
    return failure("unknown class tag");
  }

  Expected<Object, ArchiveError> error(const plist::Array& form, const ClassList& allowed,
                                       std::size_t depth) const {
    if (!allows(allowed, ObjectClass::error())) {
      return failure(notAllowed(kErrorTag));
    }
    // The size is tested first, so the later elements are read just when all four exist: tag,
    // domain, code and user info. An integer held as unsigned is refused because the code is taken
    // as a signed number.
    const plist::Integer* code = form.size() == 4 ? form[2].asInteger() : nullptr;
    if (code == nullptr || !form[1].isString() || code->isUnsigned()) {
      return failure("error form of the wrong shape");
    }
    // Switches to the error class list, matching the encoder; the caller's list decides about the
    // error, not about its members.
    auto info = dictionaryForm(form[3], errorArchiveClasses(), depth + 1);
    if (!info) {
      return Unexpected(std::move(info).error());
    }
    return Object(JXError::withObjectUserInfo(*form[1].asString(), code->asSigned(), info.value()));
  }

  Expected<Object, ArchiveError> coded(const plist::Array& form, const ClassList& allowed,
                                       std::size_t depth) const {
    const std::string* name = form.size() == 3 ? form[1].asString() : nullptr;
    if (name == nullptr) {
      return failure("object form of the wrong shape");
    }
    // The class comes from the call's list, never from a table of the process: a class the call
    // does not name is unknown here, registered elsewhere or not.
    auto found = std::find_if(allowed.begin(), allowed.end(), [&](const ObjectClass* c) {
      return c != nullptr && c->isCodedClass() && c->name() == *name;
    });
    if (found == allowed.end()) {
      return failure("class '" + *name + "' is not allowed here");
    }
    // The class that was found brings its own member list, so a coded object may hold classes that
    // the caller's list does not name, and may not hold others that it does.
    auto fields = dictionaryForm(form[2], (*found)->memberClasses(), depth + 1);
    if (!fields) {
      return Unexpected(std::move(fields).error());
    }
    return Object(CodedObject{*found, std::move(fields).value()});
  }

  // The keyed members of an error or a coded object: a dictionary form, whatever the list says
  // of dictionaries, since it is part of the object and not a member of it.
  Expected<ObjectDictionary, ArchiveError> dictionaryForm(const Value& form,
                                                          const ClassList& members,
                                                          std::size_t depth) const {
    // Makes the checks that decode() and tagged() would have made, since this path goes around
    // both: depth, a non-empty array and the dictionary tag.
    const plist::Array* array = form.asArray();
    if (depth > kMaxArchiveDepth || array == nullptr || array->empty() ||
        !((*array)[0].asString() != nullptr && *(*array)[0].asString() == kDictionaryTag)) {
      return failure("keyed members of the wrong shape");
    }
    return dictionaryBody(*array, members, depth);
  }

  // Callers have already matched the tag in first place, so reading starts at index 1.
  Expected<ObjectDictionary, ArchiveError> dictionaryBody(const plist::Array& form,
                                                          const ClassList& allowed,
                                                          std::size_t depth) const {
    // One tag plus pairs is always an odd count. ["dictionary", "a"] has two elements and fails
    // here, which is why form[i + 1] below stays inside the array.
    if (form.size() % 2 != 1) {
      return failure("dictionary form with a key and no value");
    }
    ObjectDictionary entries;
    // Integer division drops the tag: 5 elements give 2 entries.
    entries.reserve(form.size() / 2);
    for (std::size_t i = 1; i < form.size(); i += 2) {
      const std::string* key = form[i].asString();
      if (key == nullptr) {
        return failure("dictionary key that is not a string");
      }
      // Refused before the value is decoded; this is also what lets appendUnique() below rely on a
      // new key.
      if (entries.contains(*key)) {
        return failure("dictionary with a repeated key");
      }
      auto value = decode(form[i + 1], allowed, depth + 1);
      if (!value) {
        return Unexpected(std::move(value).error());
      }
      entries.appendUnique(*key, std::move(value).value());
    }
    return entries;
  }
};

}  // namespace

Expected<std::vector<std::uint8_t>, ArchiveError> archivedDataWithRootObject(const Object& root) {
  Encoder encoder;
  // No class list applies at the root, so anything with a coded form may be archived. Counting
  // starts at 2, as the container dictionary takes the first level; decodeRootObject() must start
  // at the same number.
  auto form = encoder.encode(root, nullptr, 2);
  if (!form) {
    return Unexpected(std::move(form).error());
  }
  plist::Dictionary container;
  container.set(kFormatKey, Value(kFormatVersion));
  container.set(kRootKey, std::move(form).value());
  auto bytes = plist::writeBinary(Value(std::move(container)));
  if (!bytes) {
    return failure(bytes.error().message);
  }
  return std::move(bytes).value();
}

// Checks the size before parsing, then the container, then the version. No class is looked at yet,
// so a successful open says nothing about whether the root will decode.
Expected<KeyedUnarchiver, ArchiveError> KeyedUnarchiver::open(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxArchiveBytes) {
    return failure("archive larger than " + std::to_string(kMaxArchiveBytes) + " bytes");
  }
  plist::ReadLimits limits;
  // The reader's bound lies two levels above kMaxArchiveDepth; the exact limit is applied later by
  // the decoder.
  limits.maxDepth = kMaxArchiveDepth + 2;
  auto read = plist::readBinary(bytes, limits);
  if (!read) {
    return failure(read.error().description());
  }
  const plist::Dictionary* container = read.value().asDictionary();
  const Value* version = container != nullptr ? container->find(kFormatKey) : nullptr;
  // A found version implies a container, so the later tests may use it. The size of exactly two
  // refuses containers with extra keys.
  if (version == nullptr || container->size() != 2 || !container->contains(kRootKey)) {
    return failure("not a keyed archive");
  }
  if (!(*version == Value(kFormatVersion))) {
    return failure("keyed archive of an unknown version");
  }
  // Moved out rather than copied, as the parsed container is dropped on return.
  Value root = std::move(*read.value().asDictionary()->find(kRootKey));
  return KeyedUnarchiver(std::move(root));
}

// Leaves the stored form unchanged, so the same archive can be decoded again with another class
// list.
Expected<Object, ArchiveError> KeyedUnarchiver::decodeRootObject(const ClassList& allowed) const {
  return Decoder().decode(root_, allowed, 2);
}

}  // namespace qb::archive
