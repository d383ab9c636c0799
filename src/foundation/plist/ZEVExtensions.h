// Guarded serialization operations of the string and data values: they never throw and never
// return an error object; every failure is a message and an empty result.
#pragma once

#include <quorbis/foundation/PlistValue.h>

#include <optional>
#include <string>
#include <string_view>

namespace ZEVExtensions {

/// The XML form of `propertyList`, which must be a dictionary or an array. Nothing on any
/// failure; a null input (a null pointer or a null value) fails without a message.
std::optional<std::string> stringWithPropertyList(const qb::plist::Value* propertyList);

/// The binary form of `propertyList`, which must be a dictionary or an array. Nothing on any
/// failure; a null input (a null pointer or a null value) fails without a message.
std::optional<qb::plist::Data> dataWithPropertyList(const qb::plist::Value* propertyList);

/// The value held by `data`, in any form; nothing, with a failure message, when it does not parse.
std::optional<qb::plist::Value> propertyListSafe(const qb::plist::Data& data);

/// The value written as text in `text` (the old text form, or XML); nothing when it does not parse.
std::optional<qb::plist::Value> propertyListSafe(std::string_view text);

}  // namespace ZEVExtensions
