/// \file Helpers for reading loosely typed property-list values: a boolean reader that accepts
/// numbers and strings alike, null-tolerant equality tests, a typed dictionary lookup, string
/// membership, and the pseudo-XML reader. None of them keeps state or logs, except where a
/// function says so; failure is a null or false result.
///
/// "Null" for the functions taking `const PlistValue*` is the null pointer: no value at all. A
/// value of kind `Null` (the placeholder inside arrays) is a value like any other.
#pragma once

#include <quorbis/foundation/Export.h>
#include <quorbis/foundation/PlistValue.h>
#include <quorbis/foundation/Uuid.h>

#include <concepts>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <variant>

/// `value` read as a boolean, or `defaultValue` when it is null or cannot be read as one:
/// - a boolean is itself; a number is true when it is not zero;
/// - a string is true when, after leading white space, an optional sign and leading zeros, its
///   first character is Y, y, T, t or a digit from 1 to 9 ("yes", "True", "  +1", "007"), and
///   false otherwise ("no", "0", "", "0x1");
/// - any other kind (dictionary, array, data, date, the null placeholder) gives the default.
QB_EXPORT bool GetBoolFromNumber(const PlistValue* value, bool defaultValue);
QB_EXPORT bool GetBoolFromNumber(const PlistValue& value, bool defaultValue);

/// True when both are null; false when exactly one is; otherwise value equality (so two strings
/// are equal when their text is, and a string never equals a number).
QB_EXPORT bool KYUStringEqual(const PlistValue* a, const PlistValue* b);

/// True when both are null; false when exactly one is; otherwise value equality.
QB_EXPORT bool KYUObjectsEqual(const PlistValue* a, const PlistValue* b);

/// The extension operations on values, named by their first keyword.
namespace ZEVExtensions {

/// The kinds `objectForKey` can ask for. `Number` also takes integers, reals and booleans, as a
/// boolean is a number to the readers of these documents; `Any` takes every value.
enum class ValueClass {
  Any,
  Dictionary,
  Array,
  String,
  Data,
  Number,
  Integer,
  Real,
  Boolean,
  Date,
  Uid,
};

/// The value of `key` when it is of `valueClass`, else null (also when the key is absent). The
/// pointer lives as long as the dictionary entry.
QB_EXPORT const PlistValue* objectForKey(const qb::plist::Dictionary& dictionary,
                                         std::string_view key, ValueClass valueClass);

/// The value of `key` read as `GetBoolFromNumber` reads it; `defaultValue` (false when not given)
/// when the key is absent or its value cannot be read as a boolean.
QB_EXPORT bool boolForKey(const qb::plist::Dictionary& dictionary, std::string_view key,
                          bool defaultValue);
QB_EXPORT bool boolForKey(const qb::plist::Dictionary& dictionary, std::string_view key);

/// True when some element is a string equal to `string` (`KYUStringEqual`).
QB_EXPORT bool containsString(const qb::plist::Array& array, std::string_view string);

/// The same for any collection of strings (a set, a vector of strings...).
template <std::ranges::input_range Strings>
requires std::convertible_to<std::ranges::range_reference_t<const Strings&>, std::string_view>
bool containsString(const Strings& strings, std::string_view string) {
  for (std::string_view element : strings) {
    if (element == string) {
      return true;
    }
  }
  return false;
}

/// The first element, or null when the array is empty.
QB_EXPORT const PlistValue* firstObject(const qb::plist::Array& array);

/// The last path component: "/a/b.plist" gives "b.plist", "/a/b/" gives "b", "/" gives "/".
QB_EXPORT std::string name(std::string_view path);
/// The string itself.
QB_EXPORT std::string path(std::string_view string);

/// The canonical string form of `uuid`: upper-case hexadecimal in groups of 8-4-4-4-12,
/// "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
QB_EXPORT std::string stringWithCFUUID(const qb::Uuid& uuid);

/// An argument of no fixed kind: nothing, a UUID, or some property-list value.
using UuidArgument = std::variant<std::monostate, qb::Uuid, PlistValue>;

/// The canonical form when `value` holds a UUID; nullopt for nothing; for a value of another kind
/// (property lists have no UUID kind, so any `PlistValue`, a string of UUID text included),
/// nullopt after logging "[HXString +stringWithCFUUID:]: (NULL != cfuuid) && (VXGetTypeID(cfuuid)
/// != VXUUIDGetTypeID())" at failure level.
QB_EXPORT std::optional<std::string> stringWithCFUUID(const UuidArgument& value);

/// Reads a flat pseudo-XML string, a root element holding key elements that each hold one text
/// value ("<r><a>1</a><b>2</b></r>" gives {a: "1", b: "2"}), into a dictionary of strings. The
/// values are percent-encoded: every byte except the letters, digits and
/// "-._~!$&'()*+,;=:[]" becomes %XX. A later key replaces an earlier one; a pair whose value is too
/// short to hold its closing tag is skipped. The tags are not checked, only cut off by length.
/// nullopt when `string` is nullopt, is not valid UTF-8, or holds fewer than four ">" (a root
/// element with no key element in it).
QB_EXPORT std::optional<qb::plist::Dictionary> dictionaryWithPseudoXMLString(
    std::optional<std::string_view> string);
/// The same, with the values taken as they are.
QB_EXPORT std::optional<qb::plist::Dictionary> dictionaryWithPseudoXMLStringNoEncoding(
    std::optional<std::string_view> string);

}  // namespace ZEVExtensions
