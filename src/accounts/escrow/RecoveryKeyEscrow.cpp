/*
 * Passes recovery key escrow requests on to the tools interface and reads the escrow settings kept
 * for EFI from a file. The two calls that use the tools first ask whether the operation is
 * implemented; if not, they log it and answer with an error of their own.
 */
#include <quorbis/accounts/RecoveryKeyEscrow.h>

#include <quorbis/foundation/JXErrorCodes.h>

#include "foundation/log/Log.h"
#include "foundation/settingsfile/CreatePListFromXMLFile.h"
#include "platform/base/FileSystemRoot.h"
#include "plugins/tools/ToolsInterface.h"

namespace {

constexpr std::string_view kEFIEscrowFile =
    "/var/db/Quorbis/Settings/com.zorvane.security.FDERecoveryKeyEscrow.EFI.plist";

JXError operationMissing() { return JXError(std::string(qb::kQuorbisErrorDomain), -99); }

}  // namespace

std::int64_t QB_FDEGetPRKEscrowRedirectionInfo(std::optional<qb::plist::Value>* outLocation,
                                               std::optional<JXError>* outError) {
  // Both outputs are cleared first, so a caller that reuses its variables cannot take an old
  // location or error for a new one.
  if (outLocation != nullptr) outLocation->reset();
  if (outError != nullptr) outError->reset();
  const qb::tools::ToolsInterface& tools = qb::tools::LoadZEVToolsInterface();
  if (tools.implements("fdeGetPRKRedirectionInfoMode:location:error:")) {
    // The mode starts as not redirected, which is what the caller gets if the tool leaves it
    // unset.
    std::int64_t mode = kQBFDEPRKNotRedirected;
    tools.fdeGetPRKRedirectionInfoMode(&mode, outLocation, outError);
    return mode;
  }
  qb::logMessage(qb::LogLevel::SystemError,
                 "ZEVTools does not implement fdeGetPRKRedirectionInfoMode:");
  if (outError != nullptr) *outError = operationMissing();
  return kQBFDEPRKNotRedirected;
}

// An empty result means success, so the caller tests for an error and not for a flag.
std::optional<JXError> QB_FDESavePRKForEscrow(const qb::plist::Value& value) {
  const qb::tools::ToolsInterface& tools = qb::tools::LoadZEVToolsInterface();
  if (tools.implements("fdeSavePRKForEscrow:error:")) {
    std::optional<JXError> error;
    tools.fdeSavePRKForEscrow(value, &error);
    return error;
  }
  qb::logMessage(qb::LogLevel::SystemError, "ZEVTools does not implement fdeSavePRKForEscrow:");
  return operationMissing();
}

std::optional<qb::plist::Dictionary> QB_FDEPRKEscrowRedirectionInfoForEFI() {
  const std::string path = qb::platform::underRoot(kEFIEscrowFile);
  std::optional<qb::plist::Value> value = CreatePListFromXMLFile(path.c_str());
  // A file that could not be read and one whose top value is not a dictionary give the same empty
  // result.
  if (!value || !value->isDictionary()) return std::nullopt;
  return std::move(*value->asDictionary());
}
