// The message bundles and their string tables, read under the file-system root.
//
// Two bundles carry the texts: the management application's message bundle ("Errors" table) and
// the library's own bundle ("ErrorStrings" table). Each localization is a folder
// "<bundle>/Resources/<language>" holding "<Table>.strings" files: property-list
// dictionaries from key to text, in any form the property-list reader accepts. US English is the
// "en" localization.
//
// Tables are read once, on first use, and kept for the life of the process; the user's language is
// taken from LC_ALL, LC_MESSAGES or LANG at the same moment.
#pragma once

#include <quorbis/foundation/PlistValue.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/errors/MessageFormat.h"

namespace qb::detail {

inline constexpr std::string_view kMessageBundlePath = "/System/Library/Tholos/Kestrin.app";
inline constexpr std::string_view kLibraryBundlePath =
    "/System/Library/PrivateFrameworks/Quorbis.framework";
inline constexpr std::string_view kErrorsTable = "Errors";
inline constexpr std::string_view kErrorStringsTable = "ErrorStrings";
inline constexpr std::string_view kUSEnglishLanguage = "en";

using StringTable = std::map<std::string, std::string, std::less<>>;

/// The string entries of a table file's bytes; nothing when the bytes are not a property-list
/// dictionary. Entries whose value is not a string are left out.
std::optional<StringTable> parseStringTable(std::span<const std::uint8_t> bytes);

/// The language named by a locale value ("de_DE.UTF-8" is "de"); nothing for "C", "POSIX", an
/// empty value or one that is not a plain language code (it becomes part of a path).
std::optional<std::string> languageOfLocale(std::string_view locale);

/// The user's language from the environment, "en" when it names none. Read once.
std::string userLanguage();
/// The conventions for formatting in the user's language.
MessageLocale userMessageLocale();

/// The text of `key` in `table` of the bundle at `bundlePath` (an absolute path, resolved under the
/// file-system root), in the user's language when the bundle has it, else in US English.
std::optional<std::string> localizedString(std::string_view bundlePath, std::string_view table,
                                           std::string_view key);
/// The text of `key` in the US-English `table` of the bundle at `bundlePath`.
std::optional<std::string> usEnglishString(std::string_view bundlePath, std::string_view table,
                                           std::string_view key);

/// Forgets every table and the user's language, so that a test can change the root or the locale.
/// Not for use while another thread looks messages up.
void resetMessageTablesForTesting();

}  // namespace qb::detail
