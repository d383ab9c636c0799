/*
 * Checks how `${...}` references in payload text are replaced, first with fixed values and then
 * with those of the machine. The values are passed in as functions, which lets the first test
 * count user lookups and leave one value unknown. The second test points the machine's own sources
 * at a fake user directory and at files under a temporary root. A reference that cannot be
 * resolved fails the whole text and is not left standing in it.
 */
#include "host/PayloadVariables.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/base/ScopedOverride.h"
#include "support/FakeUserDirectory.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace {

using qb::tools::VariableValues;

// The counter is captured as a pointer, so the caller's integer must outlive the returned values.
VariableValues someValues(int* userLookups) {
  VariableValues values;
  values.user = [userLookups]() -> std::optional<VariableValues::User> {
    ++*userLookups;
    return VariableValues::User{"ada", "Ada Lovelace", "/home/ada", 1001, "GUID-ADA"};
  };
  values.hostName = [] { return std::optional<std::string>("host-1"); };
  values.machineIdentifier = [] { return std::optional<std::string>("0123abcd"); };
  values.serialNumber = [] { return std::optional<std::string>(); };  // not known here
  return values;
}

TEST(PayloadVariables, ExpandsKnownVariablesAndLeavesOtherTextAlone) {
  // A null `expanded` marks a text whose expansion must fail.
  struct Case {
    const char* text;
    const char* expanded;
  };
  // A dollar sign that opens no reference stays as it is, so "pa$$word" is unchanged. Directly
  // before a brace, "$$" is an escape: "$${UserShortName}" gives the literal "${UserShortName}".
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"pa$$word $ 100$ ${", nullptr},  // an unclosed reference fails
      {"pa$$word $ 100$", "pa$$word $ 100$"},
      {"${UserShortName}", "ada"},
      {"/Users/${UserShortName}/x", "/Users/ada/x"},
      {"${UserFullName} <${UserID}> ${UserGUID}", "Ada Lovelace <1001> GUID-ADA"},
      {"${UserHomeDirectory}/${HostName}-${MachineID}", "/home/ada/host-1-0123abcd"},
      {"$${UserShortName} is ${UserShortName}", "${UserShortName} is ada"},
      {"${username}", nullptr},  // names are case-sensitive
      {"${NoSuchVariable}", nullptr},
      {"${SerialNumber}", nullptr},  // known, but without a value here
      {"${}", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int lookups = 0;
    auto result = qb::tools::expandPayloadVariables(c.text, someValues(&lookups));
    if (c.expanded == nullptr) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().domain(), "ConfigProfilePluginDomain");
      EXPECT_EQ(result.error().code(), -50);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().localizedDescription();
      EXPECT_EQ(*result, c.expanded);
    }
    EXPECT_LE(lookups, 1);  // the user is looked up once at most
  }
  int lookups = 0;
  auto unknown = qb::tools::expandPayloadVariables("${Bogus}", someValues(&lookups));
  ASSERT_FALSE(unknown.has_value());
  // All failures share one domain and code, so only the message tells which name was wrong.
  EXPECT_NE(unknown.error().localizedDescription().find("\"Bogus\" is unknown"), std::string::npos);
}

TEST(PayloadVariables, MachineValuesComeFromTheUserOfTheGUIDAndTheFilesUnderTheRoot) {
  qb::testing::TempRoot root;
  // Both files end in a newline that must not reach the payload: "sandbox-host\n" is expected back
  // as "sandbox-host".
  qb::testing::writeFile(root / "etc/hostname", "sandbox-host\n");
  qb::testing::writeFile(root / "etc/machine-id", "feedface00\n");
  qb::testing::FakeUserDirectory directory;
  auto user = qb::testing::FakeUserDirectory::makeUser("grace", 1002);
  user.realName = "Grace Hopper";
  directory.addUser(user);
  // The directory is declared before the override, so it is destroyed after it and the override
  // never refers to a dead object.
  qb::platform::ScopedOverride<qb::platform::UserDirectory> scoped(directory);

  // No separate serial number is placed under the root, and `${SerialNumber}` is expected to give
  // the machine id, "feedface00".
  auto expanded = qb::tools::expandPayloadVariables(
      "${UserShortName}|${UserFullName}|${UserID}|${HostName}|${MachineID}|${SerialNumber}",
      qb::tools::machineVariableValues(user.generatedUID));
  ASSERT_TRUE(expanded.has_value()) << expanded.error().localizedDescription();
  EXPECT_EQ(*expanded, "grace|Grace Hopper|1002|sandbox-host|feedface00|feedface00");

  // A GUID nobody has: the user variables have no value, the machine's still do.
  const auto values = qb::tools::machineVariableValues(std::string("NO-SUCH-GUID"));
  EXPECT_FALSE(qb::tools::expandPayloadVariables("${UserShortName}", values).has_value());
  EXPECT_EQ(qb::tools::expandPayloadVariables("${HostName}", values).value_or(""), "sandbox-host");
}

}  // namespace
