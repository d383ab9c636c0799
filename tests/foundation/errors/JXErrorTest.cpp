/*
 * Checks how JXError values are built, linked into chains of causes, compared, searched and
 * printed. The fixture gives each test a fresh root without message tables and a US-English
 * locale, so looked-up texts come back as their keys. Two helpers supply the material: one makes
 * an error with two descriptions, the other puts an error behind a shared pointer to const, the
 * form in which an error holds its cause. The tests then read the result through the accessors or
 * directly from the user-info dictionary, where descriptions, parameters and the primary mark sit
 * under their own keys.
 */
#include <quorbis/foundation/JXError.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "support/MessageBundles.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace {

using qb::plist::Array;
using qb::plist::Dictionary;
using qb::plist::Value;

// Takes the error by value, so a temporary can be passed straight in and is moved to the heap.
std::shared_ptr<const JXError> shared(JXError error) {
  return std::make_shared<const JXError>(std::move(error));
}

// An error with a localized and a US-English description, as the constructors make them.
JXError described(std::string_view domain, std::int64_t code, std::string_view text) {
  // The order in the array matters: element 0 becomes the localized description and element 1 the
  // US-English one. The text "primary" thus gives "primary (local)" and "primary".
  return JXError::JXErrorWithDomain(
      domain, code, Array{Value(std::string(text) + " (local)"), Value(text)}, std::nullopt);
}

// Errors made here look up "UNKNOWN_ERROR" in a root without bundles, so they see the key.
class JXErrorTest : public ::testing::Test {
 protected:
  // Declared before messages_, so it is created first and destroyed last, and the environment
  // exists only while the root does.
  qb::testing::TempRoot root_;
  qb::testing::ScopedMessageEnvironment messages_{"en_US.UTF-8"};
};

// Fewer than two elements count as no description at all. Even the single text "only one" is
// dropped in favour of the unknown-error text, and it is not kept as a parameter either.
TEST_F(JXErrorTest, ShortOrAbsentDescriptionArraysGiveTheUnknownErrorTexts) {
  const std::optional<Array> arrays[] = {std::nullopt, Array{}, Array{Value("only one")}};
  for (const auto& array : arrays) {
    SCOPED_TRACE(array ? std::to_string(array->size()) + " elements" : "no array");
    const JXError error = JXError::JXErrorWithDomain("D", 1, array, std::nullopt);
    EXPECT_EQ(error.localizedDescription(), "UNKNOWN_ERROR");
    EXPECT_EQ(error.JXUSEnglishDescription(), "UNKNOWN_ERROR");
    EXPECT_FALSE(error.userInfo().contains(JXDescriptionParametersKey));
  }
}

TEST_F(JXErrorTest, DescriptionArrayFillsDescriptionsAndParameters) {
  // A null second element still counts towards the two, so the US-English text is reported as
  // absent and is not replaced by the unknown-error text. Nothing follows the descriptions, so the
  // parameters key is left out instead of holding an empty array.
  const JXError noEnglish =
      JXError::JXErrorWithDomain("D", 1, Array{Value("Lokal"), Value()}, std::nullopt);
  EXPECT_EQ(noEnglish.localizedDescription(), "Lokal");
  EXPECT_EQ(noEnglish.JXUSEnglishDescription(), std::nullopt);
  EXPECT_FALSE(noEnglish.userInfo().contains(JXDescriptionParametersKey));

  // Elements 0 and 1 are used up as descriptions, and the other three become the parameters. The
  // null at the end is kept, so the parameter list has three entries, not two.
  const JXError withParameters = JXError::JXErrorWithDomain(
      "D", 1, Array{Value("Lokal"), Value("Local"), Value("a"), Value(7), Value()},
      JXErrorTypeRetryable);
  EXPECT_EQ(withParameters.JXUSEnglishDescription(), "Local");
  // Must be an ASSERT, because the next check dereferences the pointer.
  ASSERT_NE(withParameters.userInfo().getArray(JXDescriptionParametersKey), nullptr);
  EXPECT_EQ(*withParameters.userInfo().getArray(JXDescriptionParametersKey),
            (Array{Value("a"), Value(7), Value()}));
  EXPECT_EQ(withParameters.JXErrorType(), "JXRetryableError");

  // A plain string in place of the array sets the localized description alone. The missing
  // US-English text and type are left out of the dictionary, not stored as nulls, hence the size
  // of 1.
  const JXError plain = JXError::JXErrorWithDomain("D", 2, "Just text", std::nullopt);
  EXPECT_EQ(plain.localizedDescription(), "Just text");
  EXPECT_FALSE(plain.userInfo().contains(JXUSEnglishDescriptionKey));
  EXPECT_EQ(plain.JXErrorType(), std::nullopt);
  EXPECT_EQ(plain.userInfo().size(), 1u);
}

// A given suggestion wins over the cause: neither "cause (local)" nor "cause" shows up in the
// suggestions.
TEST_F(JXErrorTest, GivenSuggestionIsKeptWithTheUnderlyingError) {
  auto cause = shared(described("Cause", 5, "cause"));
  const JXError error =
      JXError::JXErrorWithDomain("D", 1, Array{Value("x"), Value("x")}, "Try again",
                                 "Try again (en)", cause, JXErrorTypeFatal);
  EXPECT_EQ(error.localizedRecoverySuggestion(), "Try again");
  EXPECT_EQ(error.JXUSEnglishSuggestion(), "Try again (en)");
  // Compares pointers, so the cause must be the same shared object and not an equal copy.
  EXPECT_EQ(error.underlyingError(), cause);
  EXPECT_EQ(error.JXErrorType(), "JXFatalError");
}

TEST_F(JXErrorTest, WithoutSuggestionThePrimaryErrorOfTheChainExplains) {
  // outer -> passed -> middle -> primary: the suggestion comes from the primary error, while the
  // underlying error stays the one that was passed; the US-English suggestion argument is ignored.
  auto primary = shared(described("P", 3, "primary").JXCopyAsPrimaryError());
  // Has neither a description nor a primary mark, so the search has to go on past it.
  auto middle = shared(JXError("M", 2, {}, primary));
  auto passed =
      shared(JXError("Passed", 1, Dictionary{{JXLocalizedDescriptionKey, "passed"}}, middle));
  const JXError error = JXError::JXErrorWithDomain("D", 1, Array{Value("x"), Value()}, std::nullopt,
                                                   "ignored", passed, std::nullopt);
  // The suggestion is the primary error's localized description, and the US-English suggestion
  // below is its US-English description.
  EXPECT_EQ(error.localizedRecoverySuggestion(), "primary (local)");
  EXPECT_EQ(error.JXUSEnglishSuggestion(), "primary");
  EXPECT_EQ(error.underlyingError(), passed);

  // Without a primary error below, the underlying error itself explains; it has no US-English
  // description, so there is no US-English suggestion.
  auto plain = shared(JXError("Passed", 1, Dictionary{{JXLocalizedDescriptionKey, "passed"}},
                              shared(JXError("Below", 2))));
  // This shorter form takes no suggestion arguments and derives both suggestions from the cause by
  // the same rule.
  const JXError direct =
      JXError::JXErrorWithDomain("D", 1, Array{Value("x"), Value()}, plain, std::nullopt);
  EXPECT_EQ(direct.localizedRecoverySuggestion(), "passed");
  EXPECT_EQ(direct.JXUSEnglishSuggestion(), std::nullopt);
}

TEST_F(JXErrorTest, FindPrimaryErrorLooksOnlyBelowAndNeedsATrueNumber) {
  const JXError selfOnly = JXError("D", 1).JXCopyAsPrimaryError();
  EXPECT_EQ(selfOnly.JXFindPrimaryError(), nullptr);

  // The integer 1 counts as a mark just as true does, while false and the text "yes" further up do
  // not.
  auto marked = shared(JXError("Int", 4, Dictionary{{JXIsPrimaryKey, 1}}));
  auto falseFlag = shared(JXError("False", 3, Dictionary{{JXIsPrimaryKey, false}}, marked));
  auto textFlag = shared(JXError("Text", 2, Dictionary{{JXIsPrimaryKey, "yes"}}, falseFlag));
  // Carries the mark itself but is not a candidate. The walk goes textFlag, falseFlag, marked and
  // stops at the third.
  const JXError top("Top", 1, Dictionary{{JXIsPrimaryKey, true}}, textFlag);
  EXPECT_EQ(top.JXFindPrimaryError(), marked);
}

TEST_F(JXErrorTest, CopyAsPrimaryKeepsEverythingAndMarksIt) {
  auto cause = shared(JXError("C", 9));
  const JXError original("D", -7, Dictionary{{"extra", 1}}, cause);
  const JXError copy = original.JXCopyAsPrimaryError();
  EXPECT_EQ(copy.domain(), "D");
  EXPECT_EQ(copy.code(), -7);
  EXPECT_EQ(copy.underlyingError(), cause);
  EXPECT_EQ(copy.userInfo(), (Dictionary{{"extra", 1}, {JXIsPrimaryKey, true}}));
  // The mark must go on the copy only. Errors are shared between chains, so marking the original
  // in place would change what other holders see.
  EXPECT_FALSE(original.userInfo().contains(JXIsPrimaryKey));
}

TEST_F(JXErrorTest, ContainsErrorDomainSearchesTheWholeChainByExactDomainAndCode) {
  auto deepest = shared(JXError("QBProfile", -103));
  auto second = shared(JXError("HXOSStatusErrorDomain", -128, {}, deepest));
  auto first = shared(JXError("QBProfileManager", -203, {}, second));
  // From the top down the codes are -305, -203, -128 and -103, so the last is found only if the
  // walk reaches the very end.
  const JXError top("ConfigProfilePluginDomain", -305, {}, first);
  struct Case {
    std::string_view domain;
    std::int64_t code;
    bool found;
  };
  const Case cases[] = {
      {"ConfigProfilePluginDomain", -305, true},  // the error itself
      {"QBProfile", -103, true},                  // three levels down
      {"QBProfileManager", -103, false},          // the code, in another domain
      {"QBProfil", -103, false},                  // a prefix of the domain
      {"QBProfile", -104, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.domain) + " " + std::to_string(c.code));
    EXPECT_EQ(top.JXContainsErrorDomain(c.domain, c.code), c.found);
  }
}

TEST_F(JXErrorTest, VerboseDescriptionPrintsEveryPartInOrder) {
  // The key "path" is not one the printer has a line for, so it lands under "Extra info:". Its
  // value contains a space and is therefore quoted.
  auto cause = shared(JXError("Cause", 5, Dictionary{{"path", "/tmp/x y"}}));
  const JXError error = JXError::JXErrorWithDomain(
      "QBProfileManager", -203, Array{Value("Lokal"), Value("Local"), Value("p1")}, "Sugg",
      "US sugg", cause, JXErrorTypeSkippable);
  // Errors print from the top down, each under its own header. A line without a value is left out:
  // the cause has no descriptions, suggestions, type or parameters, so it goes from "Domain" and
  // "Code" straight to its extra entries.
  EXPECT_EQ(error.JXVerboseDescription(),
            "JXError:\n"
            "Desc   : Lokal\n"
            "Sugg   : Sugg\n"
            "US Desc: Local\n"
            "US Sugg: US sugg\n"
            "Domain : QBProfileManager\n"
            "Code   : -203\n"
            "Type   : JXSkippableError\n"
            "Params : (\n    p1\n)\n"
            "...Underlying error:\n"
            "JXError:\n"
            "Domain : Cause\n"
            "Code   : 5\n"
            "Extra info:\n"
            "{\n    path = \"/tmp/x y\";\n}");
}

TEST_F(JXErrorTest, VerboseDescriptionEndsWithOnlyTheUnknownEntries) {
  JXError error = JXError::JXErrorWithDomain("D", 1, Array{Value("L"), Value("E")}, std::nullopt);
  // Works on a copy of the dictionary, which then goes through the plain constructor, so known and
  // unknown entries stand side by side.
  Dictionary info = error.userInfo();
  info.set("Unknown", 42);
  const std::string text = JXError("D", 1, info).JXVerboseDescription();
  // The block holds "Unknown" alone, so entries that already have a line of their own are not
  // printed a second time.
  EXPECT_TRUE(text.ends_with("Extra info:\n{\n    Unknown = 42;\n}")) << text;
}

TEST_F(JXErrorTest, CodesBeyondThirtyTwoBitsPrintInFull) {
  // 0x100000001 is 2^32 + 1. Cut to 32 bits it would print as 1, so narrowing the code on its way
  // to the text fails here.
  EXPECT_NE(JXError("D", 0x100000001LL).JXVerboseDescription().find("Code   : 4294967297\n"),
            std::string::npos);
}

TEST_F(JXErrorTest, EqualityComparesValuesIncludingCauses) {
  // a and b hold separate cause objects with equal contents, so equality has to look into the
  // causes and not just compare pointers.
  const JXError a("D", 1, Dictionary{{"k", 1}}, shared(JXError("C", 2)));
  const JXError b("D", 1, Dictionary{{"k", 1}}, shared(JXError("C", 2)));
  const JXError otherCause("D", 1, Dictionary{{"k", 1}}, shared(JXError("C", 3)));
  const JXError noCause("D", 1, Dictionary{{"k", 1}});
  EXPECT_EQ(a, b);
  EXPECT_NE(a, otherCause);
  EXPECT_NE(a, noCause);
}

TEST_F(JXErrorTest, VeryLongChainsAreWalkedAndReleasedWithoutRecursion) {
  // A chain this long would overflow the stack if any walk, comparison or destructor recursed.
  constexpr int kDepth = 200000;
  auto build = [] {
    // The primary mark and the domain "Bottom" are found only at the far end, so both searches
    // below must pass all 200000 links.
    std::shared_ptr<const JXError> chain = shared(JXError("Bottom", 1).JXCopyAsPrimaryError());
    for (int i = 0; i < kDepth; ++i) {
      // Moving the chain in leaves each link owned by the one above it alone, so dropping the top
      // releases the whole chain.
      chain = shared(JXError("Level", i, {}, std::move(chain)));
    }
    return JXError("Top", 0, {}, std::move(chain));
  };
  std::optional<JXError> top = build();
  EXPECT_TRUE(top->JXContainsErrorDomain("Bottom", 1));
  ASSERT_NE(top->JXFindPrimaryError(), nullptr);
  EXPECT_EQ(top->JXFindPrimaryError()->domain(), "Bottom");
  // The second chain shares no object with the first, so the comparison must go all the way down.
  // It is a temporary and is released at the end of this statement.
  EXPECT_EQ(*top, build());
  // Each level prints at least a header and a domain line, more than 20 characters together, so a
  // text cut short would fall below this bound.
  EXPECT_GT(top->JXVerboseDescription().size(), static_cast<std::size_t>(kDepth) * 20);
  top.reset();
}

TEST_F(JXErrorTest, SetErrorWritesOnlyAGivenSlot) {
  qb::setError(nullptr, JXError("D", 1));  // nothing to write, nothing happens
  std::optional<JXError> slot;
  qb::setError(&slot, JXError("D", 2));
  // Stops the test if the slot is empty, since reading through an empty optional is undefined.
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(slot->code(), 2);
}

TEST_F(JXErrorTest, LocalizedDescriptionFallsBackToDomainAndCode) {
  EXPECT_EQ(JXError("QBProfile", -100).localizedDescription(), "QBProfile error -100");
  // An entry that is not a string, here the integer 5, counts as missing and is not turned into
  // text.
  EXPECT_EQ(JXError("D", 1, Dictionary{{JXLocalizedDescriptionKey, 5}}).localizedDescription(),
            "D error 1");
}

}  // namespace
