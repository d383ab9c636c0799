/*
 * Looks up message texts in the string tables of resource bundles and remembers what it loaded. A
 * lookup settles the user's language, then the localization for the bundle, then the table file;
 * the US English lookup goes straight to the last step. One process-wide cache guarded by a mutex
 * holds all three results. Files are read while the mutex is held, and the final key search runs
 * after its release on a shared table that no longer changes.
 */
#include "foundation/errors/MessageTables.h"

#include <quorbis/foundation/PlistCodec.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/FileSystemRoot.h"

namespace qb::detail {

namespace {

// Our tables are a few kilobytes; anything far larger is not one of them.
constexpr std::size_t kMaxTableBytes = 4u << 20;

// The mutex guards every other member. The std::less<> comparators let the maps be searched with a
// string_view, without building a string first.
struct TableCache {
  std::mutex mutex;
  std::optional<std::string> language;
  // Bundle path to the localization chosen for it.
  std::map<std::string, std::string, std::less<>> localizations;
  // Table file to its entries; null when the file is missing or unreadable, so that it is tried
  // once only.
  std::map<std::string, std::shared_ptr<const StringTable>, std::less<>> tables;
};

TableCache& tableCache() {
  static TableCache cache;
  return cache;
}

// The first variable that is set and not empty decides, even if it names no language: with
// LC_ALL="C" the result is US English and LANG is not consulted.
std::string languageFromEnvironment() {
  // The POSIX order: LC_ALL overrides LC_MESSAGES, which overrides LANG.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      return languageOfLocale(value).value_or(std::string(kUSEnglishLanguage));
    }
  }
  return std::string(kUSEnglishLanguage);
}

// The caller must hold the cache mutex. The environment is read once, so later changes to it go
// unnoticed until a reset. The reference points into the cache, so copy it before unlocking.
const std::string& languageLocked(TableCache& cache) {
  if (!cache.language) {
    cache.language = languageFromEnvironment();
  }
  return *cache.language;
}

std::string localizationFolder(std::string_view bundlePath, std::string_view language) {
  return platform::underRoot(std::string(bundlePath) + "/Resources/" + std::string(language));
}

std::optional<std::vector<std::uint8_t>> readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes;
  char buffer[8192];
  // The last, partial read sets the stream's fail state yet still delivers bytes, hence the gcount
  // test. A 10000-byte file arrives as 8192 and then 1808 bytes, and the next read ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.insert(bytes.end(), buffer, buffer + in.gcount());
    if (bytes.size() > kMaxTableBytes) {
      return std::nullopt;
    }
  }
  // Reaching the end of the file is normal, but a read error must not pass off a truncated file as
  // a whole table.
  if (in.bad()) {
    return std::nullopt;
  }
  return bytes;
}

// The caller must hold the cache mutex. The full path is the key, so a US English user's lookups
// and explicit US English ones share an entry.
std::shared_ptr<const StringTable> tableLocked(TableCache& cache, std::string_view bundlePath,
                                               std::string_view language, std::string_view table) {
  const std::string path =
      localizationFolder(bundlePath, language) + "/" + std::string(table) + ".strings";
  if (auto found = cache.tables.find(path); found != cache.tables.end()) {
    return found->second;
  }
  std::shared_ptr<const StringTable> entries;
  if (auto bytes = readSmallFile(path)) {
    if (auto parsed = parseStringTable(*bytes)) {
      entries = std::make_shared<const StringTable>(std::move(*parsed));
    }
  }
  cache.tables.emplace(path, entries);
  return entries;
}

// Returns a copy, so the text doesn't depend on the table staying alive. A missing table and a
// missing key look the same to the caller.
std::optional<std::string> lookUp(const std::shared_ptr<const StringTable>& table,
                                  std::string_view key) {
  if (table == nullptr) {
    return std::nullopt;
  }
  auto found = table->find(key);
  if (found == table->end()) {
    return std::nullopt;
  }
  return found->second;
}

}  // namespace

// Entries whose value is not a string are skipped without failing the rest. An empty dictionary
// gives an empty table, not a failure.
std::optional<StringTable> parseStringTable(std::span<const std::uint8_t> bytes) {
  auto root = plist::read(bytes);
  if (!root || !root->isDictionary()) {
    return std::nullopt;
  }
  StringTable table;
  for (const auto& entry : *root->asDictionary()) {
    if (const std::string* text = entry.value.asString()) {
      table.insert_or_assign(entry.key, *text);
    }
  }
  return table;
}

// Cuts at the first separator and lowercases: "de_DE.UTF-8" gives "de". "C" is too short and
// "POSIX" too long, so neither yields a language.
std::optional<std::string> languageOfLocale(std::string_view locale) {
  const std::size_t end = locale.find_first_of("_-.@");
  const std::string_view code = locale.substr(0, end);
  if (code.size() < 2 || code.size() > 3) {
    return std::nullopt;
  }
  std::string language;
  for (const char c : code) {
    if (c >= 'A' && c <= 'Z') {
      language += static_cast<char>(c - 'A' + 'a');
    } else if (c >= 'a' && c <= 'z') {
      language += c;
    } else {
      return std::nullopt;
    }
  }
  return language;
}

std::string userLanguage() {
  TableCache& cache = tableCache();
  std::lock_guard lock(cache.mutex);
  return languageLocked(cache);
}

MessageLocale userMessageLocale() { return messageLocaleFor(userLanguage()); }

std::optional<std::string> localizedString(std::string_view bundlePath, std::string_view table,
                                           std::string_view key) {
  TableCache& cache = tableCache();
  std::shared_ptr<const StringTable> entries;
  {
    std::lock_guard lock(cache.mutex);
    auto chosen = cache.localizations.find(bundlePath);
    if (chosen == cache.localizations.end()) {
      // The user's language when the bundle has that localization, else US English.
      std::string language = languageLocked(cache);
      std::error_code ignored;
      // The error code overload reports a missing or unreadable folder as false instead of
      // throwing. The choice is kept per bundle, so a key absent from the chosen localization is
      // not retried in US English here.
      if (!std::filesystem::is_directory(localizationFolder(bundlePath, language), ignored)) {
        language = std::string(kUSEnglishLanguage);
      }
      chosen = cache.localizations.emplace(std::string(bundlePath), std::move(language)).first;
    }
    entries = tableLocked(cache, bundlePath, chosen->second, table);
  }
  return lookUp(entries, key);
}

std::optional<std::string> usEnglishString(std::string_view bundlePath, std::string_view table,
                                           std::string_view key) {
  TableCache& cache = tableCache();
  std::shared_ptr<const StringTable> entries;
  {
    std::lock_guard lock(cache.mutex);
    entries = tableLocked(cache, bundlePath, kUSEnglishLanguage, table);
  }
  return lookUp(entries, key);
}

// All three parts go together under one lock, because the chosen localizations depend on the
// language. A lookup already holding a table keeps it alive through its own shared pointer.
void resetMessageTablesForTesting() {
  TableCache& cache = tableCache();
  std::lock_guard lock(cache.mutex);
  cache.language.reset();
  cache.localizations.clear();
  cache.tables.clear();
}

}  // namespace qb::detail
