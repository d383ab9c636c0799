/*
 * Checks the recovery key escrow calls in three situations: a tools interface without the
 * operations, one backed by a fake, and a property list on disk. The fake is reached through plain
 * function pointers and the principal pointer, which is handed back to them as their first
 * argument. The file test works inside a temporary root and needs no tools interface.
 */
#include <quorbis/accounts/RecoveryKeyEscrow.h>

#include <gtest/gtest.h>
#include <quorbis/foundation/PlistCodec.h>

#include <sys/stat.h>

#include <filesystem>

#include "platform/base/ScopedOverride.h"
#include "platform/log/SystemLog.h"
#include "plugins/tools/ToolsInterface.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace {

using qb::tools::ToolsInterface;
using qb::tools::ToolsOps;

// State behind the two fake operations; a test sets mode beforehand and reads the saved fields
// afterwards.
struct FakeEscrow {
  std::optional<std::int64_t> mode;  ///< left untouched when none
  int saves = 0;
  std::optional<qb::plist::Value> saved;
};

void redirection(void* self, std::int64_t* mode, std::optional<qb::plist::Value>* location,
                 qb::tools::ErrorSlot) {
  auto* fake = static_cast<FakeEscrow*>(self);
  // Leaving the mode unwritten lets a test see the value the caller started with.
  if (fake->mode) *mode = *fake->mode;
  // The location may be null, as in the call that asks for the mode alone.
  if (location != nullptr) *location = qb::plist::Value(std::string("there"));
}

// Records the value, then fails with code 7, so a test can tell that both the argument and the
// error get through.
bool save(void* self, const qb::plist::Value& value, qb::tools::ErrorSlot error) {
  auto* fake = static_cast<FakeEscrow*>(self);
  ++fake->saves;
  fake->saved = value;
  if (error != nullptr) *error = JXError("Escrow", 7);
  return false;
}

TEST(RecoveryKeyEscrow, WithoutTheOperationsModeTwoAndQuorbisMinus99) {
  const ToolsInterface none;
  qb::platform::ScopedOverride<const ToolsInterface> scoped(none);
  qb::platform::LogCapture capture;
  // Starts with a value, to prove that the call clears it when there is no operation to ask.
  std::optional<qb::plist::Value> location = qb::plist::Value(1);
  std::optional<JXError> error;
  EXPECT_EQ(QB_FDEGetPRKEscrowRedirectionInfo(&location, &error), 2);
  EXPECT_FALSE(location);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "Quorbis");
  EXPECT_EQ(error->code(), -99);
  EXPECT_TRUE(error->userInfo().empty());
  EXPECT_TRUE(capture.contains("ZEVTools does not implement fdeGetPRKRedirectionInfoMode:",
                               qb::platform::SystemLogType::Error));
  // Without out-parameters only the message is written.
  EXPECT_EQ(QB_FDEGetPRKEscrowRedirectionInfo(nullptr, nullptr), 2);

  const std::optional<JXError> saved = QB_FDESavePRKForEscrow(qb::plist::Value(std::string("k")));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->code(), -99);
  EXPECT_TRUE(capture.contains("ZEVTools does not implement fdeSavePRKForEscrow:"));
  // Whatever happens, the value is never logged.
  for (const auto& record : capture.records()) EXPECT_NE(record.message, "k");
}

TEST(RecoveryKeyEscrow, TheOperationsAnswerAndAnUntouchedModeIsTwo) {
  // Declared before ops and tools, which refer to it by bare pointer, so it is destroyed after
  // them.
  FakeEscrow fake;
  ToolsOps ops;
  ops.principal = &fake;
  ops.fdeGetPRKRedirectionInfoMode = redirection;
  ops.fdeSavePRKForEscrow = save;
  const ToolsInterface tools(&ops);
  qb::platform::ScopedOverride<const ToolsInterface> scoped(tools);

  std::optional<qb::plist::Value> location;
  EXPECT_EQ(QB_FDEGetPRKEscrowRedirectionInfo(&location, nullptr), 2);
  EXPECT_EQ(location, qb::plist::Value(std::string("there")));
  // With a mode written by the operation the result is 0, which shows that the 2 above was a
  // starting value and not a fixed answer.
  fake.mode = 0;
  EXPECT_EQ(QB_FDEGetPRKEscrowRedirectionInfo(nullptr, nullptr), 0);

  const qb::plist::Value key(std::string("1234-5678"));
  const std::optional<JXError> error = QB_FDESavePRKForEscrow(key);
  EXPECT_EQ(fake.saves, 1);
  EXPECT_EQ(fake.saved, key);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 7);
}

TEST(RecoveryKeyEscrow, ThePreBootFileIsReadAsADictionary) {
  qb::testing::TempRoot root;
  // No file exists in the new root yet, and that gives no dictionary.
  EXPECT_FALSE(QB_FDEPRKEscrowRedirectionInfoForEFI());
  const auto path =
      root / "var/db/Quorbis/Settings/com.zorvane.security.FDERecoveryKeyEscrow.EFI.plist";
  std::filesystem::create_directories(path.parent_path());
  const qb::plist::Dictionary info{{"Location", std::string("server")}};
  auto xml = qb::plist::writeXml(qb::plist::Value(info));
  ASSERT_TRUE(xml);
  qb::testing::writeFile(path, std::string(xml->begin(), xml->end()));
  EXPECT_EQ(QB_FDEPRKEscrowRedirectionInfoForEFI(), info);
  // A readable property list whose top level is an array is turned down just like a missing file.
  qb::testing::writeFile(path, "<plist><array/></plist>");
  EXPECT_FALSE(QB_FDEPRKEscrowRedirectionInfoForEFI());
}

}  // namespace
