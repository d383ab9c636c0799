// Conversions between values and byte buffers for the agent channel: requests leave as binary
// property lists, replies arrive in any form.
#pragma once

#include <quorbis/foundation/PlistValue.h>

#include <cstdint>
#include <optional>

/// `dictionary` in binary form. On success `*bytes` points at the start of the returned buffer and
/// stays valid while that buffer (or a copy of it) lives, and `*length` is its size. On failure,
/// or when any argument is null, returns nothing and sets each out-parameter that was given to
/// null or 0. Logs nothing.
std::optional<qb::plist::Data> DataAndBytesAndLengthFromDictionary(
    const qb::plist::Dictionary* dictionary, const std::uint8_t** bytes, std::int64_t* length);

/// The value held by `length` bytes at `bytes`, in any form. Nothing, silently, when `bytes` is
/// null or `length` is below 1; nothing, with a failure message, when the bytes do not parse.
std::optional<qb::plist::Value> PropertyListCreateFromBytesAndLength(const std::uint8_t* bytes,
                                                                     std::int64_t length);

/// As `PropertyListCreateFromBytesAndLength`, for a reply that must be a dictionary; a value of
/// another kind is dropped with a failure message.
std::optional<qb::plist::Dictionary> DictionaryCreateFromBytesAndLength(const std::uint8_t* bytes,
                                                                        std::int64_t length);

/// As `PropertyListCreateFromBytesAndLength`, for a reply that must be an array; a value of
/// another kind is dropped with a failure message.
std::optional<qb::plist::Array> ArrayCreateFromBytesAndLength(const std::uint8_t* bytes,
                                                              std::int64_t length);
