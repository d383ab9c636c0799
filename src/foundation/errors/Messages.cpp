// Message lookup, description arrays and the user info of library error codes.
#include <quorbis/foundation/JXError.h>

#include <vector>

#include "foundation/errors/ErrorTable.h"
#include "foundation/errors/MessageFormat.h"
#include "foundation/errors/MessageTables.h"

namespace {

using qb::plist::Array;
using qb::plist::Dictionary;
using qb::plist::Value;

// The pointers refer to the elements of `arguments` itself, so the result is usable only while
// that array is alive and its elements stay where they are.
std::vector<const Value*> pointersTo(const Array& arguments) {
  std::vector<const Value*> pointers;
  pointers.reserve(arguments.size());
  for (const Value& argument : arguments) {
    pointers.push_back(&argument);
  }
  return pointers;
}

}  // namespace

std::string JXLocalizedErrorString(std::string_view key) {
  return qb::detail::localizedString(qb::detail::kMessageBundlePath, qb::detail::kErrorsTable, key)
      .value_or(std::string(key));
}

std::string JXUSEnglishErrorString(std::string_view key) {
  return qb::detail::usEnglishString(qb::detail::kMessageBundlePath, qb::detail::kErrorsTable, key)
      .value_or(std::string(key));
}

// The result holds the text in the user's language, then the US-English text, then the raw
// arguments; two arguments therefore give four elements. Each lookup falls back to the key itself,
// so a key found in no table still fills the first two places.
Array JXErrorArray(std::string_view key, Array arguments) {
  const std::vector<const Value*> pointers = pointersTo(arguments);
  Array description;
  description.reserve(arguments.size() + 2);
  description.emplace_back(qb::detail::formatMessage(JXLocalizedErrorString(key), pointers,
                                                     qb::detail::userMessageLocale()));
  description.emplace_back(qb::detail::formatMessage(JXUSEnglishErrorString(key), pointers,
                                                     qb::detail::usEnglishLocale()));
  // The arguments may be moved out only now: `pointers` refers to them, and both formatting calls
  // above read through it.
  for (Value& argument : arguments) {
    description.push_back(std::move(argument));
  }
  return description;
}

Dictionary MakeErrDict(std::int32_t code, std::optional<Value> first, std::optional<Value> second) {
  std::string text;
  if (const qb::detail::ErrorCodeEntry* entry = qb::detail::findErrorCode(code)) {
    text = qb::detail::localizedString(qb::detail::kLibraryBundlePath,
                                       qb::detail::kErrorStringsTable, entry->messageKey)
               .value_or(std::string(entry->messageKey));
    // A code that takes no arguments keeps its text as looked up, without a pass through the
    // formatter. With a count of 1 `second` is ignored, and an argument the caller left out
    // arrives as a null pointer.
    if (entry->argumentCount > 0) {
      const Value* arguments[] = {first ? &*first : nullptr, second ? &*second : nullptr};
      const std::size_t count = entry->argumentCount > 1 ? 2 : 1;
      text = qb::detail::formatMessage(text, std::span(arguments, count),
                                       qb::detail::userMessageLocale());
    }
  } else {
    const Value codeValue(static_cast<std::int64_t>(code));
    const Value* arguments[] = {&codeValue};
    text = qb::detail::formatMessage("Error = %d", arguments, qb::detail::userMessageLocale());
  }
  Dictionary info;
  info.set(JXLocalizedDescriptionKey, std::move(text));
  return info;
}
