/*
 * Wraps the property list reader and writers so that an error result or a standard exception ends
 * as an empty optional. The two writers take only a dictionary or an array at the root, and they
 * test this with isContainer before any serialization starts. The two propertyListSafe overloads
 * accept a root of any kind. Exceptions are logged with the type name from exceptionName and the
 * text from what().
 */
#include "foundation/plist/ZEVExtensions.h"

#include <quorbis/foundation/PlistCodec.h>

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <span>
#include <typeinfo>
#include <utility>

#include "foundation/log/Log.h"

namespace ZEVExtensions {
namespace {

// The name of an exception's type, as readable as the runtime can make it.
std::string exceptionName(const std::exception& e) {
  // Through a reference to a polymorphic class, typeid gives the type actually thrown, not
  // std::exception. This is why the handlers below catch by reference.
  const char* mangled = typeid(e).name();
  int status = 0;
  // __cxa_demangle returns a buffer from malloc, so it must be released with free, not delete.
  // With the Itanium ABI, "St9bad_alloc" becomes "std::bad_alloc".
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  // When demangling fails, the raw name is used, so the message still identifies the type.
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

// A null pointer gives false here, so after this test the callers can dereference the pointer.
bool isContainer(const qb::plist::Value* value) {
  return value != nullptr && (value->isDictionary() || value->isArray());
}

bool isNull(const qb::plist::Value* value) { return value == nullptr || value->isNull(); }

// Makes a view, not a copy: the span is valid only as long as the characters behind `text`.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::optional<std::string> stringWithPropertyList(const qb::plist::Value* propertyList) {
  if (!isContainer(propertyList)) {
    // Null input is told apart from a wrong kind: a string or a number is logged, while a null
    // pointer or null value returns silently.
    if (!isNull(propertyList)) {
      qb::logMessage(qb::LogLevel::Failure,
                     "[HXString +stringWithPropertyList] input propertyList is not HXDictionary "
                     "or HXArray");
    }
    return std::nullopt;
  }
  try {
    qb::plist::WriteResult xml = qb::plist::writeXml(*propertyList);
    if (!xml) {
      qb::logMessage(qb::LogLevel::Failure,
                     "[HXData +stringWithPropertyList] [HXPropertyListSerialization "
                     "dataFromPropertyList:] returned \"%s\"",
                     xml.error().description().c_str());
      return std::nullopt;
    }
    // The XML writer emits UTF-8 only, so the bytes are the string.
    return std::string(xml->begin(), xml->end());
  } catch (const std::exception& e) {
    qb::logMessage(qb::LogLevel::Failure,
                   "[HXString +stringWithPropertyList] [HXPropertyListSerialization "
                   "dataFromPropertyList:] raised exception \"%s\" because \"%s\"",
                   exceptionName(e).c_str(), e.what());
    return std::nullopt;
  }
}

// Follows the same steps as stringWithPropertyList, with the binary writer and a Data result in
// place of XML text.
std::optional<qb::plist::Data> dataWithPropertyList(const qb::plist::Value* propertyList) {
  if (!isContainer(propertyList)) {
    if (!isNull(propertyList)) {
      qb::logMessage(qb::LogLevel::Failure,
                     "[HXString +dataWithPropertyList] input propertyList is not HXDictionary or "
                     "HXArray");
    }
    return std::nullopt;
  }
  try {
    // The pointer cannot be null at this point, because isContainer has rejected that case.
    qb::plist::WriteResult binary = qb::plist::writeBinary(*propertyList);
    if (!binary) {
      qb::logMessage(qb::LogLevel::Failure,
                     "[HXData +dataWithPropertyList]: [HXPropertyListSerialization "
                     "dataFromPropertyList:] returned \"%s\"",
                     binary.error().description().c_str());
      return std::nullopt;
    }
    return qb::plist::Data(std::move(*binary));
  } catch (const std::exception& e) {
    qb::logMessage(qb::LogLevel::Failure,
                   "[HXData +dataWithPropertyList]: [HXPropertyListSerialization "
                   "dataFromPropertyList:] raised exception \"%s\" because \"%s\"",
                   exceptionName(e).c_str(), e.what());
    return std::nullopt;
  }
}

std::optional<qb::plist::Value> propertyListSafe(const qb::plist::Data& data) {
  try {
    // There is no check for empty data or for the kind of the root; whatever the reader accepts is
    // returned, so callers must test the kind themselves.
    qb::plist::ReadResult result = qb::plist::read(data.bytes());
    if (!result) {
      qb::logMessage(qb::LogLevel::Failure,
                     "[HXData -propertyListSafe]: [HXPropertyListSerialization "
                     "propertyListFromData:] returned \"%s\"",
                     result.error().description().c_str());
      return std::nullopt;
    }
    return std::move(*result);
  } catch (const std::exception& e) {
    qb::logMessage(qb::LogLevel::Failure,
                   "[HXData -propertyListSafe]: [HXPropertyListSerialization "
                   "propertyListFromData:] raised exception \"%s\" because \"%s\"",
                   exceptionName(e).c_str(), e.what());
    return std::nullopt;
  }
}

std::optional<qb::plist::Value> propertyListSafe(std::string_view text) {
  try {
    qb::plist::ReadResult result = qb::plist::read(bytesOf(text));
    // Unlike the data overload, text that does not parse gives an empty result with no message;
    // only an exception is logged.
    if (!result) return std::nullopt;
    return std::move(*result);
  } catch (const std::exception& e) {
    qb::logMessage(qb::LogLevel::Failure,
                   "[HXString -propertyListSafe]: [HXString propertyList] raised exception \"%s\" "
                   "because \"%s\"",
                   exceptionName(e).c_str(), e.what());
    return std::nullopt;
  }
}

}  // namespace ZEVExtensions
