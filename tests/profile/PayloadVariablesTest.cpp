/*
 * Checks the expansion of payload variables with a fake in place of the tools module. A test puts
 * the fake and one or both function pointers into ToolsOps, wraps that in a ToolsInterface and
 * installs it with ScopedOverride, after which the expansion calls back with the fake as `self`.
 * The fake, the ops and the interface are declared before the override, so they are still alive
 * when it ends.
 */
#include <gtest/gtest.h>
#include <quorbis/profile/QBProfile.h>

#include "platform/base/ScopedOverride.h"
#include "platform/log/SystemLog.h"
#include "plugins/tools/ToolsInterface.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace {

using qb::tools::ToolsInterface;
using qb::tools::ToolsOps;

// The principal of a fake tools module: what it was asked and what it answers.
struct FakeExpander {
  // No value makes the module answer null; expandWithError then reports an error as well.
  std::optional<std::string> answer;
  int calls = 0;
  std::string lastText;
};

// `self` comes back as an untyped pointer, so the principal in ToolsOps must be a FakeExpander.
// The error slot may be null and is written only when there is no answer.
std::optional<std::string> expandWithError(void* self, std::string_view text,
                                           qb::tools::ErrorSlot error) {
  auto* fake = static_cast<FakeExpander*>(self);
  ++fake->calls;
  fake->lastText = std::string(text);
  if (!fake->answer && error != nullptr) {
    *error = JXError("Expander", -1);
  }
  return fake->answer;
}

// Adds a suffix to the answer, so that a result shows which of the two forms gave it.
std::optional<std::string> expandOneArgument(void* self, std::string_view text) {
  auto* fake = static_cast<FakeExpander*>(self);
  ++fake->calls;
  fake->lastText = std::string(text);
  return fake->answer ? std::optional<std::string>(*fake->answer + " (one-argument)")
                      : std::nullopt;
}

TEST(ExpandPayloadVariables, WithoutAToolsInterfaceTheTextComesBackUnchanged) {
  const ToolsInterface none;
  qb::platform::ScopedOverride<const ToolsInterface> scoped(none);
  qb::platform::LogCapture capture;
  // Starts as true, so the check below proves that the call writes false and does not just leave
  // the flag alone.
  bool changed = true;
  std::optional<JXError> error;
  EXPECT_EQ(QB_ExpandPayloadVariablesDidChange("%ComputerName%", &changed, &error),
            "%ComputerName%");
  EXPECT_FALSE(changed);
  EXPECT_FALSE(error);
  EXPECT_TRUE(capture.contains("not implemented"));
}

TEST(ExpandPayloadVariables, AToolsBundleThatCannotBeLoadedLeavesTheTextAlone) {
  // The process's own tools interface, loaded from a root without the bundle.
  qb::testing::TempRoot root;
  qb::platform::LogCapture capture;
  bool changed = true;
  const auto expanded = QB_ExpandPayloadVariablesDidChange("%SerialNumber%", &changed);
  EXPECT_EQ(expanded, "%SerialNumber%");
  EXPECT_FALSE(changed);
  EXPECT_TRUE(capture.contains("Unable to load ZEVToolsInterface.bundle"));
  EXPECT_TRUE(capture.contains("not implemented"));
}

TEST(ExpandPayloadVariables, TheTwoArgumentFormIsPreferred) {
  FakeExpander fake{"host-42", 0, ""};
  ToolsOps ops;
  ops.principal = &fake;
  ops.expandPayloadVariablesError = &expandWithError;
  ops.expandPayloadVariables = &expandOneArgument;
  const ToolsInterface tools(&ops);
  qb::platform::ScopedOverride<const ToolsInterface> scoped(tools);

  bool changed = false;
  // Both forms are available, and the missing suffix shows that the one with the error slot
  // answered.
  EXPECT_EQ(QB_ExpandPayloadVariablesDidChange("%ComputerName%", &changed, nullptr), "host-42");
  EXPECT_TRUE(changed);
  EXPECT_EQ(fake.lastText, "%ComputerName%");

  // The module's error reaches the caller's slot; a null result counts as a change.
  fake.answer.reset();
  std::optional<JXError> error;
  EXPECT_EQ(QB_ExpandPayloadVariablesDidChange("%x%", &changed, &error), std::nullopt);
  EXPECT_TRUE(changed);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "Expander");

  // Text the module hands back as it was is no change.
  fake.answer = "plain";
  EXPECT_EQ(QB_ExpandPayloadVariablesDidChange("plain", &changed), "plain");
  EXPECT_FALSE(changed);
  // Both forms count their calls, so 3 calls for 3 expansions show that a null answer does not
  // lead to a second try with the other form.
  EXPECT_EQ(fake.calls, 3);
}

TEST(ExpandPayloadVariables, FallsBackToTheOneArgumentForm) {
  FakeExpander fake{"host-42", 0, ""};
  ToolsOps ops;
  ops.principal = &fake;
  // The form with the error slot stays unset, which is what brings about the fallback.
  ops.expandPayloadVariables = &expandOneArgument;
  const ToolsInterface tools(&ops);
  qb::platform::ScopedOverride<const ToolsInterface> scoped(tools);
  qb::platform::LogCapture capture;
  EXPECT_EQ(QB_ExpandPayloadVariables("%ComputerName%"), "host-42 (one-argument)");
  EXPECT_EQ(fake.calls, 1);
  EXPECT_TRUE(capture.contains("using expandPayloadVariables:"));
}

TEST(ExpandPayloadVariables, NullTextIsNoChangeAndIsNotSent) {
  FakeExpander fake{"x", 0, ""};
  ToolsOps ops;
  ops.principal = &fake;
  ops.expandPayloadVariablesError = &expandWithError;
  const ToolsInterface tools(&ops);
  qb::platform::ScopedOverride<const ToolsInterface> scoped(tools);
  bool changed = true;
  EXPECT_EQ(QB_ExpandPayloadVariablesDidChange(std::nullopt, &changed), std::nullopt);
  EXPECT_FALSE(changed);
  EXPECT_EQ(fake.calls, 0);
}

}  // namespace
