// The errors of service connections, and the archives their arguments travel in.
#include "ServiceConnectionInternal.h"

#include "foundation/archive/KeyedArchive.h"

namespace qb::plugins {

namespace pc = qb::platform::connection;
using qb::archive::Object;
using qb::archive::ObjectArray;

namespace detail {

JXError connectionError(std::int64_t code, std::string_view description) {
  qb::plist::Dictionary userInfo;
  userInfo.set(JXLocalizedDescriptionKey, std::string(description));
  return JXError(std::string(kQBServiceConnectionErrorDomain), code, std::move(userInfo));
}

JXError errorForFailure(pc::ReplyFailure failure) {
  switch (failure) {
    case pc::ReplyFailure::NoReply:
      return connectionError(kQBServiceConnectionNoReply, "The peer did not reply.");
    case pc::ReplyFailure::UnknownSelector:
      return connectionError(kQBServiceConnectionMessageRefused,
                             "The peer does not export this operation.");
    case pc::ReplyFailure::ArgumentsRefused:
      return connectionError(kQBServiceConnectionMessageRefused,
                             "The peer refused the arguments of the message.");
    case pc::ReplyFailure::ReplyNotEncodable:
      return connectionError(kQBServiceConnectionReplyRefused,
                             "The peer's reply could not be encoded.");
    case pc::ReplyFailure::Busy:
      return connectionError(kQBServiceConnectionMessageRefused,
                             "The peer is serving too many nested calls.");
    // None is no failure and handleReadable does not pass it; it breaks out so that it ends, like
    // a value outside the enumeration, in the generic interrupted error below.
    case pc::ReplyFailure::None:
      break;
  }
  return connectionError(kQBServiceConnectionInterrupted, "The connection failed.");
}

std::optional<ObjectArray> decodeArguments(const std::vector<qb::plist::Data>& encoded,
                                           const std::vector<qb::archive::ClassList>& classes) {
  // Both vectors are walked by the same index, so unequal counts must stop here before classes[i]
  // can run past its end. Two empty vectors pass and give an empty array, not a failure. A reply
  // is decoded with a single class list, so a reply of two objects is refused here.
  if (encoded.size() != classes.size()) {
    return std::nullopt;
  }
  ObjectArray arguments;
  arguments.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    auto unarchiver = qb::archive::KeyedUnarchiver::open(encoded[i].bytes());
    // One bad argument discards those already decoded: the caller gets the whole list or nothing,
    // not a shortened one.
    if (!unarchiver) {
      return std::nullopt;
    }
    auto object = unarchiver->decodeRootObject(classes[i]);
    if (!object) {
      return std::nullopt;
    }
    arguments.push_back(std::move(*object));
  }
  return arguments;
}

// Archives each argument separately and in order, so that decodeArguments can hold each one to its
// own class list. An empty array gives an empty vector; only an argument that will not archive
// gives nullopt.
std::optional<std::vector<qb::plist::Data>> encodeArguments(const ObjectArray& arguments) {
  std::vector<qb::plist::Data> encoded;
  encoded.reserve(arguments.size());
  for (const Object& argument : arguments) {
    auto bytes = qb::archive::archivedDataWithRootObject(argument);
    if (!bytes) {
      return std::nullopt;
    }
    encoded.emplace_back(std::move(*bytes));
  }
  return encoded;
}

}  // namespace detail
}  // namespace qb::plugins
