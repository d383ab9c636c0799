/*
 * Turns dictionaries into binary property lists and turns received bytes back into values. The
 * dictionary and array readers both go through PropertyListCreateFromBytesAndLength and then check
 * the kind of the root value, so parse errors are logged there and a wrong kind is logged by the
 * caller. Running out of memory is reported as an empty result.
 */
#include "foundation/plist/PlistConversions.h"

#include <quorbis/foundation/PlistCodec.h>

#include <limits>
#include <new>
#include <span>
#include <utility>

#include "foundation/log/Log.h"

std::optional<qb::plist::Data> DataAndBytesAndLengthFromDictionary(
    const qb::plist::Dictionary* dictionary, const std::uint8_t** bytes, std::int64_t* length) {
  // Clears only the out-parameters that were given, so it also serves the null-argument check
  // below.
  auto fail = [&]() -> std::optional<qb::plist::Data> {
    if (bytes != nullptr) *bytes = nullptr;
    if (length != nullptr) *length = 0;
    return std::nullopt;
  };
  if (dictionary == nullptr || bytes == nullptr || length == nullptr) return fail();
  try {
    qb::plist::WriteResult written = qb::plist::writeBinary(qb::plist::Value(*dictionary));
    if (!written) return fail();
    // `*bytes` is taken from this object before it moves into the returned optional, so the
    // pointer relies on a move of Data keeping the same storage.
    qb::plist::Data data(std::move(*written));
    *bytes = data.data();
    *length = static_cast<std::int64_t>(data.size());
    return data;
  } catch (const std::bad_alloc&) {
    return fail();
  }
}

std::optional<qb::plist::Value> PropertyListCreateFromBytesAndLength(const std::uint8_t* bytes,
                                                                     std::int64_t length) {
  if (bytes == nullptr || length < 1) return std::nullopt;
  // Matters where size_t is 32 bits: a length of 4294967297 would be cut to 1 by the cast below.
  // The test above has already ruled out negative lengths, so the cast to unsigned keeps the
  // value.
  if (static_cast<std::uint64_t>(length) > std::numeric_limits<std::size_t>::max()) {
    return std::nullopt;
  }
  try {
    // The reader copies whatever it keeps, so the caller's buffer can go away afterwards.
    qb::plist::ReadResult result =
        qb::plist::read(std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(length)));
    if (!result) {
      qb::logMessage(qb::LogLevel::Failure, "PropertyListCreateFromBytesAndLength error = %s",
                     result.error().description().c_str());
      return std::nullopt;
    }
    return std::move(*result);
  } catch (const std::bad_alloc&) {
    // Out of memory for the value: the same null as a buffer that could not be made.
    return std::nullopt;
  }
}

std::optional<qb::plist::Dictionary> DictionaryCreateFromBytesAndLength(const std::uint8_t* bytes,
                                                                        std::int64_t length) {
  std::optional<qb::plist::Value> value = PropertyListCreateFromBytesAndLength(bytes, length);
  // Nothing is logged here, as the call above has already reported a parse error.
  if (!value) return std::nullopt;
  if (qb::plist::Dictionary* dictionary = value->asDictionary()) return std::move(*dictionary);
  qb::logMessage(qb::LogLevel::Failure, "DictionaryCreateFromBytesAndLength has wrong class");
  return std::nullopt;
}

std::optional<qb::plist::Array> ArrayCreateFromBytesAndLength(const std::uint8_t* bytes,
                                                              std::int64_t length) {
  std::optional<qb::plist::Value> value = PropertyListCreateFromBytesAndLength(bytes, length);
  if (!value) return std::nullopt;
  // The pointer refers into the local `value`, so the array is moved out before that goes away.
  if (qb::plist::Array* array = value->asArray()) return std::move(*array);
  qb::logMessage(qb::LogLevel::Failure, "ArrayCreateFromBytesAndLength has wrong class");
  return std::nullopt;
}
