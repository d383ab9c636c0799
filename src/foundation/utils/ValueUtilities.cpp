/*
 * Helpers over property-list values that may be missing: equality, truth, lookup by key and kind,
 * and search in an array, along with the last component of a path and the text of a UUID. The
 * lookups return pointers rather than copies, with null standing for no usable result, so callers
 * must keep the container alive and unchanged while they use one. The boolean readers all end in
 * one call, which keeps a single rule for what counts as true.
 */
#include <quorbis/foundation/ValueUtilities.h>
#include <quorbis/foundation/ValueTruth.h>

#include <cstdio>

#include "foundation/log/Log.h"

namespace {

// Shared null rule of the two equality tests: equal when both are missing, unequal when one is.
bool nullTolerantEqual(const PlistValue* a, const PlistValue* b) {
  // With at least one side null, comparing the pointers is true only when both are, and the
  // dereference below is never reached with a null.
  if (a == nullptr || b == nullptr) {
    return a == b;
  }
  return *a == *b;
}

bool isOfClass(const PlistValue& value, ZEVExtensions::ValueClass valueClass) {
  using ZEVExtensions::ValueClass;
  switch (valueClass) {
    case ValueClass::Any:
      return true;
    case ValueClass::Dictionary:
      return value.isDictionary();
    case ValueClass::Array:
      return value.isArray();
    case ValueClass::String:
      return value.isString();
    case ValueClass::Data:
      return value.isData();
    case ValueClass::Number:
      // A boolean passes as a number here, but a number does not pass as Boolean below.
      return value.isNumber() || value.isBoolean();
    case ValueClass::Integer:
      return value.isInteger();
    case ValueClass::Real:
      return value.isReal();
    case ValueClass::Boolean:
      return value.isBoolean();
    case ValueClass::Date:
      return value.isDate();
    case ValueClass::Uid:
      return value.isUid();
  }
  // Reached only by a value outside the listed enumerators, such as one cast from an integer.
  return false;
}

}  // namespace

bool GetBoolFromNumber(const PlistValue* value, bool defaultValue) {
  return qb::plist::readBoolean(value, defaultValue);
}

bool GetBoolFromNumber(const PlistValue& value, bool defaultValue) {
  return GetBoolFromNumber(&value, defaultValue);
}

bool KYUStringEqual(const PlistValue* a, const PlistValue* b) {
  // Value equality already compares two strings by their text and never equates a string with a
  // value of another kind, so the string case needs no branch of its own.
  return nullTolerantEqual(a, b);
}

bool KYUObjectsEqual(const PlistValue* a, const PlistValue* b) { return nullTolerantEqual(a, b); }

namespace ZEVExtensions {

const PlistValue* objectForKey(const qb::plist::Dictionary& dictionary, std::string_view key,
                               ValueClass valueClass) {
  const PlistValue* value = dictionary.find(key);
  // A missing key and a value of the wrong kind both give null, so the caller cannot tell them
  // apart.
  return value != nullptr && isOfClass(*value, valueClass) ? value : nullptr;
}

bool boolForKey(const qb::plist::Dictionary& dictionary, std::string_view key, bool defaultValue) {
  return GetBoolFromNumber(dictionary.find(key), defaultValue);
}

bool boolForKey(const qb::plist::Dictionary& dictionary, std::string_view key) {
  return boolForKey(dictionary, key, false);
}

bool containsString(const qb::plist::Array& array, std::string_view string) {
  // Wrapped once, ahead of the loop, so that each element is compared as a whole value and needs
  // no check of its kind first.
  const PlistValue wanted(string);
  for (const PlistValue& element : array) {
    if (KYUStringEqual(&element, &wanted)) {
      return true;
    }
  }
  return false;
}

const PlistValue* firstObject(const qb::plist::Array& array) {
  return array.empty() ? nullptr : &array.front();
}

// Trailing slashes do not count: for "/usr/lib/" end drops from 9 to 8, the slash before it is at
// 4, and the three characters from 5 give "lib".
std::string name(std::string_view path) {
  if (path.empty()) {
    return {};
  }
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') {
    --end;
  }
  if (end == 0) {
    return "/";  // nothing but slashes
  }
  // The search starts at the last kept character, so a stripped slash cannot be found again; end
  // is above zero here, so the subtraction cannot wrap.
  const std::size_t slash = path.rfind('/', end - 1);
  const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
  return std::string(path.substr(begin, end - begin));
}

std::string path(std::string_view string) { return std::string(string); }

std::string stringWithCFUUID(const qb::Uuid& uuid) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
    // Hyphens go in before these bytes, which groups the digits 8-4-4-4-12: 32 digits and 4
    // hyphens fill the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out.push_back('-');
    }
    out.push_back(kHex[uuid.bytes[i] >> 4]);
    out.push_back(kHex[uuid.bytes[i] & 0xF]);
  }
  return out;
}

std::optional<std::string> stringWithCFUUID(const UuidArgument& value) {
  if (const qb::Uuid* uuid = std::get_if<qb::Uuid>(&value)) {
    return stringWithCFUUID(*uuid);
  }
  // Only a property-list value in place of a UUID is logged; an argument holding neither gives an
  // empty result silently.
  if (std::holds_alternative<PlistValue>(value)) {
    qb::logMessage(qb::LogLevel::Failure,
                   "[HXString +stringWithCFUUID:]: (NULL != cfuuid) && (VXGetTypeID(cfuuid) != "
                   "VXUUIDGetTypeID())");
  }
  return std::nullopt;
}

}  // namespace ZEVExtensions
