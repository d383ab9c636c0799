/*
 * Checks the tables that turn error codes and message keys into English and German text. One group
 * reads the tables in the source tree and compares them with the table of codes, so a code without
 * a text, or a text with the wrong arguments, fails here. The rest use a fixture that installs the
 * tables in a temporary root, sets a locale and then looks texts up through the public functions.
 * Loaded tables stay in memory, so a test that changes files or locale variables midway must reset
 * them before it looks again.
 */
#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/JXErrorCodes.h>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "foundation/errors/ErrorTable.h"
#include "foundation/errors/MessageTables.h"
#include "platform/channel/Channel.h"
#include "support/MessageBundles.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace {

using qb::plist::Array;
using qb::plist::Value;

// QUORBIS_SOURCE_DIR has to be defined by the build. The path leads to the tables in the source
// tree, not to installed copies.
const std::filesystem::path kResources = std::filesystem::path(QUORBIS_SOURCE_DIR) / "resources";
// The %s stands for the language, such as "de". It is filled in by tablePath and not by a printf
// function.
const std::string kMessageTable = "System/Library/Tholos/Kestrin.app/Resources/%s/Errors.strings";
const std::string kLibraryTable =
    "System/Library/PrivateFrameworks/Quorbis.framework/Resources/%s/ErrorStrings.strings";

std::filesystem::path tablePath(const std::filesystem::path& root, std::string pattern,
                                std::string_view language) {
  // Replaces the two characters of "%s". The pattern must contain them: otherwise find gives npos
  // and replace throws std::out_of_range.
  pattern.replace(pattern.find("%s"), 2, language);
  return root / pattern;
}

std::string descriptionOf(const qb::plist::Dictionary& info) {
  const std::string* text = info.getString(JXLocalizedDescriptionKey);
  // Without a text the result is a marker that no expected message equals, so the comparison fails
  // with a readable value instead of dereferencing null.
  return text != nullptr ? *text : "<none>";
}

// The argument positions a text takes: "%@" counts in order, "%N$@" names N.
std::set<int> argumentPositions(std::string_view text) {
  std::set<int> positions;
  int next = 1;
  // Stops one short of the end, because each step also reads the next character. An empty text
  // skips the loop.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '%') {
      continue;
    }
    if (text[i + 1] == '%') {
      // Steps over both signs; otherwise the second one in "%%@" would be taken for the start of a
      // conversion.
      ++i;
    } else if (text[i + 1] == '@') {
      // Only unnumbered conversions move the counter, so "%2$@ %@" gives positions 2 and 1.
      positions.insert(next++);
    } else if (i + 3 < text.size() && text[i + 2] == '$' && text[i + 3] == '@') {
      // Reads a single digit, so only positions up to 9 are recognized. The set keeps one entry
      // for an argument that is named twice.
      positions.insert(text[i + 1] - '0');
    }
  }
  return positions;
}

// Keeps an environment variable as it was.
class ScopedVariable {
 public:
  explicit ScopedVariable(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) {
      // Copies the text, because the pointer from getenv may no longer be valid once the variable
      // is changed.
      previous_ = value;
    }
  }
  ~ScopedVariable() {
    // A variable that was not set before is removed again. Putting back an empty string would
    // leave it set.
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  void set(const char* value) { ::setenv(name_, value, 1); }
  void unset() { ::unsetenv(name_); }

 private:
  // Holds just the pointer, so the name must outlive the object; the callers pass string literals.
  const char* name_;
  std::optional<std::string> previous_;
};

TEST(MessageBundles, EveryCodeHasItsTextInEveryLanguageWithTheRightArguments) {
  // Both tables are checked in both languages, four files in all, and each must hold every key
  // itself.
  for (const std::string& pattern : {kMessageTable, kLibraryTable}) {
    for (const std::string_view language : {"en", "de"}) {
      const std::filesystem::path path = tablePath(kResources, pattern, language);
      SCOPED_TRACE(path.string());
      auto table = qb::detail::parseStringTable(qb::testing::readFile(path));
      // Has to stop the test, since the lines below dereference the table.
      ASSERT_TRUE(table.has_value());
      ASSERT_TRUE(table->contains(qb::detail::kUnknownErrorKey));
      for (const auto& entry : qb::detail::errorCodeTable()) {
        SCOPED_TRACE(std::string(entry.messageKey));
        auto text = table->find(entry.messageKey);
        ASSERT_NE(text, table->end());
        EXPECT_FALSE(text->second.empty());
        // For a count of 2 this becomes {1, 2}. Comparing sets lets a translation change the order
        // of its arguments or repeat one, but not leave one out or add one.
        std::set<int> expected;
        for (int i = 1; i <= entry.argumentCount; ++i) {
          expected.insert(i);
        }
        EXPECT_EQ(argumentPositions(text->second), expected) << text->second;
      }
    }
  }
}

TEST(MessageBundles, CodeTableMatchesTheDomainRanges) {
  std::set<std::int32_t> seen;
  for (const auto& entry : qb::detail::errorCodeTable()) {
    SCOPED_TRACE(std::to_string(entry.code));
    // The second member of insert's result is false if the code was already in the set.
    EXPECT_TRUE(seen.insert(entry.code).second) << "listed twice";
    // The agent's statuses and its connection's lie outside the ranges and reach callers in the
    // manager's domain.
    const std::string_view expected = entry.code > -100    ? qb::kProfileManagerErrorDomain
                                      : entry.code >= -104 ? qb::kProfileErrorDomain
                                      : entry.code >= -221 ? qb::kProfileManagerErrorDomain
                                                           : qb::kConfigProfilePluginDomain;
    // The conditions above are tried in order on mostly negative numbers: -54 is greater than -100
    // and takes the first, -103 the second, -208 the third and -319 the last.
    EXPECT_EQ(entry.domain, expected);
  }
  // Lying within a range does not make a code known. -216 falls in the manager's range, yet the
  // lookup gives null because it has no entry.
  for (const std::int32_t unlisted : {-216, -300, -210, -217, -302, -317, 0, 1}) {
    EXPECT_EQ(qb::detail::findErrorCode(unlisted), nullptr) << unlisted;
  }
}

TEST(MessageLocale, LanguageOfLocaleValues) {
  struct Case {
    std::string_view locale;
    std::optional<std::string> language;
  };
  // The language is the leading run of letters in lower case, ended by "_", "-" or ".". "C" and
  // "POSIX" name no language. The result becomes a directory name in the table path, so a value
  // with a slash or dots in that place yields nothing at all.
  const Case cases[] = {
      {"de_DE.UTF-8", "de"},
      {"DE", "de"},
      {"en_US", "en"},
      {"gsw_CH", "gsw"},
      {"fr.UTF-8@euro", "fr"},
      {"pt-BR", "pt"},
      {"C", std::nullopt},
      {"C.UTF-8", std::nullopt},
      {"POSIX", std::nullopt},
      {"", std::nullopt},
      {"../../etc", std::nullopt},
      {"d/_x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.locale));
    EXPECT_EQ(qb::detail::languageOfLocale(c.locale), c.language);
  }
}

// Sets no locale and installs no tables by itself, so a test has to call use() before its first
// lookup.
class Messages : public ::testing::Test {
 protected:
  void use(const std::string& locale, bool withBundles = true) {
    // Ends the previous environment before the files are installed and the next one starts, so two
    // never overlap when a test calls use() in a loop.
    environment_.reset();
    if (withBundles) {
      qb::testing::installMessageBundles(root_.path());
    }
    environment_.emplace(locale);
  }

  // Declared before environment_, so the root is still there when the environment is destroyed.
  qb::testing::TempRoot root_;
  std::optional<qb::testing::ScopedMessageEnvironment> environment_;
};

TEST_F(Messages, TheUserLocaleChoosesTheLanguageAndUSEnglishStaysEnglish) {
  struct Case {
    std::string locale;
    std::string_view userNotAllowed;
    std::string_view unknown;
  };
  // Only the German locale gives German text. For "fr_FR.UTF-8" the language is valid but the
  // texts fall back to English, and the last two name no usable language and end up there as well.
  const Case cases[] = {
      {"de_DE.UTF-8", "Sie dürfen keine Profile ändern.",
       "Ein unbekannter Fehler ist aufgetreten."},
      {"en_US.UTF-8", "You are not allowed to change profiles.", "An unknown error occurred."},
      {"fr_FR.UTF-8", "You are not allowed to change profiles.", "An unknown error occurred."},
      {"C", "You are not allowed to change profiles.", "An unknown error occurred."},
      {"../../../tmp/x", "You are not allowed to change profiles.", "An unknown error occurred."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    use(c.locale);
    EXPECT_EQ(descriptionOf(MakeErrDict(qb::kQBProfileManagerError_UserNotAllowed)),
              c.userNotAllowed);
    EXPECT_EQ(JXLocalizedErrorString("UNKNOWN_ERROR"), c.unknown);
    // Does not follow the user's locale: the text is English even in the round where the line
    // above gives German.
    EXPECT_EQ(JXUSEnglishErrorString("UNKNOWN_ERROR"), "An unknown error occurred.");
  }
}

TEST_F(Messages, LocaleVariablesFollowThePosixOrder) {
  // Both variables get their old values back when the test ends.
  ScopedVariable messages("LC_MESSAGES");
  ScopedVariable lang("LANG");
  use("");  // an empty LC_ALL does not count
  messages.set("de_AT.UTF-8");
  lang.set("fr_FR.UTF-8");
  // Comes before each reading of the language, so that the changed variables are looked at afresh.
  qb::detail::resetMessageTablesForTesting();
  EXPECT_EQ(qb::detail::userLanguage(), "de");
  messages.unset();
  qb::detail::resetMessageTablesForTesting();
  // With LC_ALL empty and LC_MESSAGES gone, LANG decides. The result is the language asked for,
  // even though texts for this locale come out in English.
  EXPECT_EQ(qb::detail::userLanguage(), "fr");
  ::setenv("LC_ALL", "en_GB", 1);
  qb::detail::resetMessageTablesForTesting();
  EXPECT_EQ(qb::detail::userLanguage(), "en");
}

TEST_F(Messages, WithoutBundlesEveryLookupYieldsItsKey) {
  use("de_DE.UTF-8", /*withBundles=*/false);
  EXPECT_EQ(JXLocalizedErrorString("kQBProfileManagerError_UserNotAllowed"),
            "kQBProfileManagerError_UserNotAllowed");
  EXPECT_EQ(JXUSEnglishErrorString("UNKNOWN_ERROR"), "UNKNOWN_ERROR");
  EXPECT_EQ(descriptionOf(MakeErrDict(-208)), "kQBProfileManagerError_UserNotAllowed");
  // The key contains no conversions, so the two arguments leave no trace in the text.
  EXPECT_EQ(descriptionOf(MakeErrDict(-319, "Wi-Fi", "disk full")),
            "kProfilePluginErrorDomain_PluginInstallFailedReason");
  // The key takes the place of both descriptions, and the argument still follows them, so the
  // array keeps the layout that the error constructor expects.
  EXPECT_EQ(JXErrorArray("SomeKey", {Value("a")}),
            (Array{Value("SomeKey"), Value("SomeKey"), Value("a")}));
}

// The transport codes repeat the channel's numbers, so a channel status can be looked up as an
// error code as it is. Changing the number on one side alone fails here.
TEST(MessageBundles, TheAgentTransportCodesAreTheChannelsStatuses) {
  namespace channel = qb::platform::channel;
  EXPECT_EQ(qb::kQBAgentTransport_InvalidDestination, channel::kSendInvalidDestination);
  EXPECT_EQ(qb::kQBAgentTransport_InvalidData, channel::kSendInvalidData);
  EXPECT_EQ(qb::kQBAgentTransport_InvalidHeader, channel::kSendInvalidHeader);
  EXPECT_EQ(qb::kQBAgentTransport_SendFailed, channel::kSendFailed);
  EXPECT_EQ(qb::kQBAgentTransport_ReceiveFailed, channel::kReceiveFailed);
  EXPECT_EQ(qb::kQBAgentTransport_ReceiveTooLarge, channel::kReceiveTooLarge);
  EXPECT_EQ(qb::kQBAgentTransport_ReceiveControlTruncated, channel::kReceiveControlTruncated);
}

TEST_F(Messages, TheAgentsRefusalsAndALostAgentReadAsSuchInBothLanguages) {
  const struct {
    std::string locale;
    std::string_view notPermitted;
    std::string_view unreachable;
  } cases[] = {
      {"en_US.UTF-8", "You are not permitted to do this.",
       "The management agent is not running or cannot be reached."},
      {"de_DE.UTF-8", "Dazu fehlt Ihnen die Berechtigung.",
       "Der Verwaltungsagent läuft nicht oder ist nicht erreichbar."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    use(c.locale);
    EXPECT_EQ(descriptionOf(MakeErrDict(-54)), c.notPermitted);
    EXPECT_EQ(descriptionOf(MakeErrDict(0x51420001)), c.unreachable);
    for (const std::int32_t code :
         {-4, -36, -50, 0x51420002, 0x51420003, 0x51420010, 0x51420020, 0x51420021, 0x51420022}) {
      // Searching backwards from position 0 can match only at the start, so a result of 0 would
      // mean the code got the bare "Error = " text that codes without an entry get.
      EXPECT_NE(descriptionOf(MakeErrDict(code)).rfind("Error = ", 0), 0u) << code;
    }
  }
}

TEST_F(Messages, CodesWithoutAnEntryPrintTheirNumber) {
  use("de_DE.UTF-8");
  // The fallback text is the same under a German locale, and the extra argument does not appear in
  // it.
  for (const std::int32_t code : {-216, -300, -210, 34002, 0}) {
    EXPECT_EQ(descriptionOf(MakeErrDict(code, "ignored")), "Error = " + std::to_string(code));
  }
  const auto info = MakeErrDict(-216);
  // The dictionary holds the text and nothing else, so there is no US-English description beside
  // it.
  EXPECT_EQ(info.size(), 1u);
}

TEST_F(Messages, MissingEntriesAndUnreadableTablesYieldTheKey) {
  use("en_US.UTF-8");
  EXPECT_EQ(JXLocalizedErrorString("NoSuchKey"), "NoSuchKey");
  EXPECT_EQ(JXUSEnglishErrorString("NoSuchKey"), "NoSuchKey");

  // A table that is not a dictionary counts as no table; one with other values keeps its strings.
  qb::testing::writeFile(tablePath(root_.path(), kMessageTable, "en"), "garbage \x01\x02");
  // The first entry is an integer and is skipped, so -208 yields its key. The string beside it is
  // still used and gives "Bad" for -103.
  qb::testing::writeFile(tablePath(root_.path(), kLibraryTable, "en"),
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">"
                         "<dict><key>kQBProfileManagerError_UserNotAllowed</key><integer>3"
                         "</integer><key>kQBProfileError_BadDataError</key><string>Bad</string>"
                         "</dict></plist>");
  // Needed because the lookups above have already loaded the good tables.
  qb::detail::resetMessageTablesForTesting();
  // The damaged table cannot supply this key, and the new library table has no entry for it, so
  // the key itself comes back.
  EXPECT_EQ(JXLocalizedErrorString("UNKNOWN_ERROR"), "UNKNOWN_ERROR");
  EXPECT_EQ(descriptionOf(MakeErrDict(-208)), "kQBProfileManagerError_UserNotAllowed");
  EXPECT_EQ(descriptionOf(MakeErrDict(-103)), "Bad");
}

TEST_F(Messages, TablesAreReadOnce) {
  use("de_DE.UTF-8");
  // This first lookup loads the tables. The same answer after the files are removed must therefore
  // come from memory.
  const std::string before = JXLocalizedErrorString("UNKNOWN_ERROR");
  std::filesystem::remove_all(root_.path() / "System");
  EXPECT_EQ(JXLocalizedErrorString("UNKNOWN_ERROR"), before);
  // After the reset the next lookup goes to the disk again, finds no tables and yields the key.
  qb::detail::resetMessageTablesForTesting();
  EXPECT_EQ(JXLocalizedErrorString("UNKNOWN_ERROR"), "UNKNOWN_ERROR");
}

TEST_F(Messages, MakeErrDictFillsTheArgumentsItsMessageTakes) {
  use("de_DE.UTF-8");
  EXPECT_EQ(descriptionOf(MakeErrDict(qb::kProfilePluginErrorDomain_PluginInstallFailedReason,
                                      "WLAN", "Datenträger voll")),
            "Die Einstellungen „WLAN“ konnten nicht installiert werden: Datenträger voll");
  // A missing second argument prints as "(null)", and argument text is never a format.
  EXPECT_EQ(
      descriptionOf(MakeErrDict(qb::kProfilePluginErrorDomain_PluginRemoveFailedReason, "%@%n")),
      "Die Einstellungen „%@%n“ konnten nicht entfernt werden: (null)");
  // A message without arguments ignores them.
  EXPECT_EQ(descriptionOf(MakeErrDict(qb::kQBProfileError_BadDataError, "x", "y")),
            "Die Profildaten sind beschädigt oder unvollständig.");
}

TEST_F(Messages, ErrorArrayFormatsEachTextInItsOwnLocale) {
  use("de_DE.UTF-8");
  // The number is formatted once for each language, with a comma in the German text and a point in
  // the English one. The parameter behind them stays the number 1.5.
  const Array array =
      JXErrorArray("kProfilePluginErrorDomain_PluginPayloadDoesntSupportType", {Value(1.5)});
  EXPECT_EQ(array, (Array{Value("Payloads vom Typ „1,5“ werden nicht unterstützt."),
                          Value("Payloads of type “1.5” are not supported."), Value(1.5)}));

  // The array can be passed on as it is, since its first two elements are the two descriptions.
  const JXError error =
      JXError::JXErrorWithDomain(qb::kConfigProfilePluginDomain, -316, array, std::nullopt);
  EXPECT_EQ(error.localizedDescription(), "Payloads vom Typ „1,5“ werden nicht unterstützt.");
  EXPECT_EQ(error.JXUSEnglishDescription(), "Payloads of type “1.5” are not supported.");

  // Without an array the unknown-error texts come from the tables, each in its own language.
  const JXError unknown = JXError::JXErrorWithDomain("D", 1, std::nullopt, std::nullopt);
  EXPECT_EQ(unknown.localizedDescription(), "Ein unbekannter Fehler ist aufgetreten.");
  EXPECT_EQ(unknown.JXUSEnglishDescription(), "An unknown error occurred.");
}

}  // namespace
