/*
 * Writes and reads a success flag and an error in reply dictionaries, and turns errors into
 * archived bytes and bytes back into objects. Unsuitable values in an error's user info are
 * treated in two ways: the reply path replaces them with marked descriptions, while the archive
 * path drops them and logs their class names, and does so only after archiving the untouched error
 * has failed. Both cleaners walk nested arrays and dictionaries recursively and build new objects,
 * leaving their input as it was.
 */
#include <quorbis/plugins/ResultTransfer.h>

#include <quorbis/foundation/ValueTruth.h>

#include <algorithm>
#include <cmath>

#include "foundation/archive/KeyedArchive.h"
#include "foundation/log/Log.h"

using qb::archive::ClassList;
using qb::archive::Object;
using qb::archive::ObjectArray;
using qb::archive::ObjectDictionary;
using qb::archive::ObjectKind;

namespace {

constexpr std::string_view kCleanedKeyPrefix = "CLEANED_FOR_KOVI_";
constexpr std::string_view kCleanedValuePrefix = "<CLEANED_FOR_KOVI>";

// Reads an error code leniently: booleans count as 1 or 0, and a missing value or another type,
// such as a string of digits, gives 0.
std::int64_t integerValueOf(const Object* value) {
  if (value == nullptr) {
    return 0;
  }
  if (const qb::plist::Integer* integer = value->asInteger()) {
    return integer->asSigned();
  }
  if (const bool* flag = value->asBoolean()) {
    return *flag ? 1 : 0;
  }
  if (const double* real = value->asReal()) {
    // Truncated toward zero and clamped: a code outside the range (or NaN) must not be undefined.
    if (std::isnan(*real)) {
      return 0;
    }
    // As a double this literal rounds up to 2^63, one more than INT64_MAX, so `>=` is needed: 2^63
    // itself would not fit the cast below.
    if (*real >= 9223372036854775807.0) {
      return INT64_MAX;
    }
    // -2^63 is exactly representable and equals INT64_MIN, so including it in the clamp changes no
    // result.
    if (*real <= -9223372036854775808.0) {
      return INT64_MIN;
    }
    return static_cast<std::int64_t>(*real);
  }
  return 0;
}

// Arrays and dictionaries are not listed because the cleaner handles them before asking. Errors
// fall to the default and so end up as descriptions.
bool isTransferClass(const Object& value) {
  switch (value.kind()) {
    case ObjectKind::Date:
    case ObjectKind::Integer:
    case ObjectKind::Real:
    case ObjectKind::Boolean:
    case ObjectKind::Data:
    case ObjectKind::String:
    case ObjectKind::Url:
    case ObjectKind::Null:
      return true;
    default:
      return false;
  }
}

// Null entries in the list are skipped, and an empty list allows nothing.
bool isAllowed(const Object& value, const ClassList& allowed) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const qb::archive::ObjectClass* c) {
    return c != nullptr && value.isKindOf(*c);
  });
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) {
      text += ", ";
    }
    text += name;
  }
  return text;
}

}  // namespace

void QB_SetKOVISuccess(ObjectDictionary& reply, bool success, const JXError* error) {
  // The flag and the error are stored independently: an error passed along with success is still
  // written, though QB_GetKOVISuccess does not report it.
  reply.set(kQBKOVISuccessKey, success);
  if (error == nullptr) {
    // Removes an error left from earlier use of the same reply.
    reply.erase(kQBKOVIErrorKey);
    return;
  }
  ObjectDictionary errorDictionary;
  errorDictionary.set(kQBKOVIErrorDomainKey, error->domain());
  errorDictionary.set(kQBKOVIErrorCodeKey, qb::plist::Integer(error->code()));
  ObjectDictionary info = error->objectUserInfo();
  if (!info.empty()) {
    // What names another process's objects or a connection's secrets stays here.
    for (std::string_view key :
         {JXUnderlyingErrorKey, HXErrorFailingAddressPeerTrustKey, HXErrorPeerCertificateChainKey,
          HXErrorClientCertificateChainKey}) {
      // Has to precede the cleaning, which would otherwise put text descriptions of these objects
      // into the reply.
      info.erase(key);
    }
    const Object infoObject(std::move(info));
    // The dereference holds because the cleaner returns nothing only for a null pointer.
    errorDictionary.set(kQBKOVIErrorUserInfoKey, *CleanHXErrorUserInfoValueForKOVI(&infoObject));
  }
  reply.set(kQBKOVIErrorKey, std::move(errorDictionary));
}

bool QB_GetKOVISuccess(const ObjectDictionary& reply, std::optional<JXError>* error) {
  const bool success = qb::plist::isTrueOrNonZero(reply.find(kQBKOVISuccessKey));
  // On success `*error` is left untouched, so whatever the caller had in it remains.
  if (success || error == nullptr) {
    return success;
  }
  const Object* entry = reply.find(kQBKOVIErrorKey);
  const ObjectDictionary* errorDictionary = entry != nullptr ? entry->asDictionary() : nullptr;
  const Object* domain =
      errorDictionary != nullptr ? errorDictionary->find(kQBKOVIErrorDomainKey) : nullptr;
  const std::string* domainText = domain != nullptr ? domain->asString() : nullptr;
  // Without a non-empty text domain no error is built. The slot is cleared, so the caller sees a
  // failure with no details rather than an older error.
  if (domainText == nullptr || domainText->empty()) {
    error->reset();
    return false;
  }
  // `errorDictionary` cannot be null here, since the domain text was found in it.
  const Object* info = errorDictionary->find(kQBKOVIErrorUserInfoKey);
  const ObjectDictionary* infoDictionary = info != nullptr ? info->asDictionary() : nullptr;
  *error = JXError::withObjectUserInfo(
      *domainText, integerValueOf(errorDictionary->find(kQBKOVIErrorCodeKey)),
      infoDictionary != nullptr ? *infoDictionary : ObjectDictionary());
  return false;
}

void QB_TransferKOVISuccess(ObjectDictionary& destination, const ObjectDictionary& source) {
  for (std::string_view key : {kQBKOVISuccessKey, kQBKOVIErrorKey}) {
    if (const Object* value = source.find(key)) {
      destination.set(key, *value);
    } else {
      // Erasing makes the destination mirror the source; otherwise an old error could remain
      // beside a newly copied success flag.
      destination.erase(key);
    }
  }
}

std::optional<Object> CleanHXErrorUserInfoValueForKOVI(const Object* value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  if (const ObjectArray* array = value->asArray()) {
    ObjectArray cleaned;
    cleaned.reserve(array->size());
    for (const Object& element : *array) {
      cleaned.push_back(*CleanHXErrorUserInfoValueForKOVI(&element));
    }
    return Object(std::move(cleaned));
  }
  if (const ObjectDictionary* dictionary = value->asDictionary()) {
    ObjectDictionary cleaned;
    for (const auto& entry : *dictionary) {
      // For {"a": 1, "b": {"c": error}}, "a" is kept as it is, "c" becomes "CLEANED_FOR_KOVI_c"
      // with a text value, and because its container has now changed, "b" becomes
      // "CLEANED_FOR_KOVI_b" too.
      Object cleanedValue = *CleanHXErrorUserInfoValueForKOVI(&entry.value);
      // A value that came through unchanged keeps its key, so a nested container of transfer
      // classes only is not renamed.
      if (cleanedValue == entry.value) {
        cleaned.set(entry.key, std::move(cleanedValue));
      } else {
        cleaned.set(std::string(kCleanedKeyPrefix) + entry.key, std::move(cleanedValue));
      }
    }
    return Object(std::move(cleaned));
  }
  if (isTransferClass(*value)) {
    return *value;
  }
  return Object(std::string(kCleanedValuePrefix) + value->description());
}

std::optional<Object> StripObjectsNotOfType(const Object* value, const ClassList& allowedClasses,
                                            std::vector<std::string>* strippedClassNames) {
  if (value == nullptr) {
    return std::nullopt;
  }
  // Containers are tested before their contents, so the list must include the array and dictionary
  // classes for nested values to survive. A refused container is lost whole and adds one name, its
  // own.
  if (!isAllowed(*value, allowedClasses)) {
    if (strippedClassNames != nullptr) {
      strippedClassNames->emplace_back(value->className());
    }
    return std::nullopt;
  }
  if (const ObjectArray* array = value->asArray()) {
    ObjectArray kept;
    for (const Object& element : *array) {
      if (auto stripped = StripObjectsNotOfType(&element, allowedClasses, strippedClassNames)) {
        // Refused elements leave no gap, so later ones move up: [1, x, 2] becomes [1, 2] when x is
        // not allowed.
        kept.push_back(std::move(*stripped));
      }
    }
    return Object(std::move(kept));
  }
  if (const ObjectDictionary* dictionary = value->asDictionary()) {
    ObjectDictionary kept;
    for (const auto& entry : *dictionary) {
      if (auto stripped = StripObjectsNotOfType(&entry.value, allowedClasses, strippedClassNames)) {
        kept.set(entry.key, std::move(*stripped));
      }
    }
    return Object(std::move(kept));
  }
  if (const JXError* error = value->asError()) {
    // The error is rebuilt with its domain and code intact. Its user info goes through the same
    // filter as a dictionary, so if that class is not allowed the new error has empty info.
    const Object info(error->objectUserInfo());
    auto stripped = StripObjectsNotOfType(&info, allowedClasses, strippedClassNames);
    const ObjectDictionary* strippedInfo = stripped ? stripped->asDictionary() : nullptr;
    return Object(
        JXError::withObjectUserInfo(error->domain(), error->code(),
                                    strippedInfo != nullptr ? *strippedInfo : ObjectDictionary()));
  }
  return *value;
}

std::optional<std::vector<std::uint8_t>> QB_ArchiveHXError(const JXError* error) {
  if (error == nullptr) {
    return std::nullopt;
  }
  const long code = static_cast<long>(error->code());
  // The unmodified error is tried first, so nothing is stripped when it archives as it is. An
  // empty archive counts as a failure.
  auto original = qb::archive::archivedDataWithRootObject(Object(*error));
  if (original && !original.value().empty()) {
    return std::move(original).value();
  }
  qb::logMessage(qb::LogLevel::Debug, "Archiving original HXError (%s:%ld) failed: %s",
                 error->domain().c_str(), code,
                 original ? "empty archive" : original.error().message.c_str());

  std::vector<std::string> strippedNames;
  const Object info(error->objectUserInfo());
  // One name is added per refused object, so a class can appear several times in the log line.
  auto stripped = StripObjectsNotOfType(&info, qb::archive::errorArchiveClasses(), &strippedNames);
  if (!strippedNames.empty()) {
    qb::logMessage(qb::LogLevel::Debug, "Archiving of HXError (%s:%ld) stripped classes: %s",
                   error->domain().c_str(), code, joined(strippedNames).c_str());
  }
  const ObjectDictionary* strippedInfo = stripped ? stripped->asDictionary() : nullptr;
  const JXError cleaned = JXError::withObjectUserInfo(
      error->domain(), error->code(), strippedInfo != nullptr ? *strippedInfo : ObjectDictionary());
  auto archive = qb::archive::archivedDataWithRootObject(Object(cleaned));
  if (!archive || archive.value().empty()) {
    qb::logMessage(
        qb::LogLevel::SystemError, "Archiving HXError (%s:%ld) failed even after cleaning: %s",
        error->domain().c_str(), code, archive ? "empty archive" : archive.error().message.c_str());
    return std::nullopt;
  }
  return std::move(archive).value();
}

std::optional<Object> QB_UnarchiveSecureObject(std::span<const std::uint8_t> bytes,
                                               const ClassList& allowedClasses) {
  if (bytes.empty()) {
    return std::nullopt;
  }
  auto unarchiver = qb::archive::KeyedUnarchiver::open(bytes);
  if (!unarchiver) {
    qb::logMessage(qb::LogLevel::SystemError, "Unable to allocate HXKeyedUnarchiver: %s",
                   unarchiver.error().message.c_str());
    return std::nullopt;
  }
  auto root = unarchiver.value().decodeRootObject(allowedClasses);
  // A root that fails to decode with the allowed classes gives an empty result without a log entry
  // here, unlike bytes that cannot be opened.
  if (!root) {
    return std::nullopt;
  }
  return std::move(root).value();
}
