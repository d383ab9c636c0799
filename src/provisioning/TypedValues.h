// Reading a dictionary entry only when it is of the kind asked for: anything else reads as none.
#pragma once

#include <quorbis/foundation/PlistValue.h>
#include <quorbis/foundation/ValueUtilities.h>

#include <optional>
#include <string>
#include <string_view>

namespace qb::provisioning {

// A null dictionary reads like a missing entry. This lets lookups be chained without checks
// between them: the result of dictionaryIn can go straight into stringIn.
inline const plist::Value* valueIn(const plist::Dictionary* dictionary, std::string_view key,
                                   ZEVExtensions::ValueClass kind) {
  return dictionary != nullptr ? ZEVExtensions::objectForKey(*dictionary, key, kind) : nullptr;
}

inline std::optional<std::string> stringIn(const plist::Dictionary* dictionary,
                                           std::string_view key) {
  const plist::Value* v = valueIn(dictionary, key, ZEVExtensions::ValueClass::String);
  // The unchecked dereference relies on valueIn having matched the kind. The string is copied, so
  // it outlives the dictionary.
  return v != nullptr ? std::optional<std::string>(*v->asString()) : std::nullopt;
}

// Returns a pointer into the dictionary given, not a copy, so it must not be used once that
// dictionary is changed or gone. The same holds for arrayIn and dataIn.
inline const plist::Dictionary* dictionaryIn(const plist::Dictionary* dictionary,
                                             std::string_view key) {
  const plist::Value* v = valueIn(dictionary, key, ZEVExtensions::ValueClass::Dictionary);
  return v != nullptr ? v->asDictionary() : nullptr;
}

inline const plist::Array* arrayIn(const plist::Dictionary* dictionary, std::string_view key) {
  const plist::Value* v = valueIn(dictionary, key, ZEVExtensions::ValueClass::Array);
  return v != nullptr ? v->asArray() : nullptr;
}

inline const plist::Data* dataIn(const plist::Dictionary* dictionary, std::string_view key) {
  const plist::Value* v = valueIn(dictionary, key, ZEVExtensions::ValueClass::Data);
  return v != nullptr ? v->asData() : nullptr;
}

inline std::optional<plist::Date> dateIn(const plist::Dictionary* dictionary,
                                         std::string_view key) {
  const plist::Value* v = valueIn(dictionary, key, ZEVExtensions::ValueClass::Date);
  // Returned by value, like stringIn, so the caller may keep it.
  return v != nullptr ? std::optional<plist::Date>(*v->asDate()) : std::nullopt;
}

}  // namespace qb::provisioning
