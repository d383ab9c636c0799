// The binary interface between the library and the tools-interface module: one table of
// operations that the module hands back from its entry point, shared by both sides.
//
// The module exports `QBZEVToolsInterfacePrincipal` (C linkage). Given the host's interface
// version it returns its table, or null when it cannot serve that version. The table names the
// module's principal object, passed back as the first argument of every operation, and one
// function pointer per operation, null for each operation the module does not implement. The
// arguments are C++ types of this library, so a module must be built with the library it is
// loaded by; `abiVersion` guards that, and `size` lets the table grow at its end only.
#pragma once

#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/PlistValue.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class QBProfile;

namespace qb::tools {

inline constexpr std::uint32_t kToolsAbiVersion = 1;
inline constexpr char kToolsEntryPoint[] = "QBZEVToolsInterfacePrincipal";

/// The class the missing-field helper instantiates; defined with that helper.
struct MissingFieldHelperClass;

using ProfilePtr = std::shared_ptr<QBProfile>;
using ErrorSlot = std::optional<JXError>*;
using InfoSlot = std::optional<plist::Dictionary>*;

struct ToolsOps {
  std::uint32_t size = sizeof(ToolsOps);
  std::uint32_t abiVersion = kToolsAbiVersion;
  void* principal = nullptr;

  // The profile comes by reference where the module may hand back another object for it.
  bool (*callPlugInsToValidateProfile)(void* self, const ProfilePtr& profile,
                                       std::string_view userGUID, std::uint32_t* responseFlags,
                                       ErrorSlot error) = nullptr;
  bool (*callPlugInsToInstallProfile)(void* self, ProfilePtr& profile, std::string_view userGUID,
                                      const ProfilePtr& existingProfile, InfoSlot outInfo,
                                      ErrorSlot error) = nullptr;
  bool (*callPlugInsToRemovePayloadsWithUUIDs)(void* self,
                                               const std::vector<std::string>& payloadUUIDs,
                                               ProfilePtr& profile, std::string_view userGUID,
                                               InfoSlot outInfo, ErrorSlot error) = nullptr;
  std::optional<std::string> (*installActivationProfile)(void* self,
                                                         std::span<const std::uint8_t> profileData,
                                                         const plist::Dictionary& options,
                                                         InfoSlot outSetupInfo,
                                                         ErrorSlot error) = nullptr;
  std::optional<plist::Dictionary> (*getManagementStatus)(
      void* self, const plist::Dictionary* request) = nullptr;
  bool (*systemPolicyRulePayloadsAreInstalled)(void* self) = nullptr;
  void (*setPrimaryAccountGUID)(void* self, std::string_view guid) = nullptr;
  std::optional<std::string> (*expandPayloadVariablesError)(void* self, std::string_view text,
                                                            ErrorSlot error) = nullptr;
  std::optional<std::string> (*expandPayloadVariables)(void* self, std::string_view text) = nullptr;
  bool (*migrateSecureSettingsForUser)(void* self, std::uint32_t uid, ErrorSlot error) = nullptr;
  bool (*migrateBrindoPayloadsReturningError)(void* self, ErrorSlot error) = nullptr;
  bool (*isAccount)(void* self, std::string_view accountIdentifier,
                    std::string_view link) = nullptr;
  bool (*removeSystemProfiles)(void* self, const plist::Dictionary& matchSpec,
                               ErrorSlot error) = nullptr;
  void (*preLoginCheckIn)(void* self) = nullptr;
  const MissingFieldHelperClass* (*missingFieldHelperClass)(void* self) = nullptr;
  void (*fdeGetPRKRedirectionInfoMode)(void* self, std::int64_t* mode,
                                       std::optional<plist::Value>* location,
                                       ErrorSlot error) = nullptr;
  bool (*fdeSavePRKForEscrow)(void* self, const plist::Value& value, ErrorSlot error) = nullptr;
  // The presentation of a profile's payloads by their plug-ins (QB_CopyProfilePresentation).
  std::optional<plist::Array> (*copyPresentationOfProfile)(void* self, const ProfilePtr& profile,
                                                           std::string_view userGUID,
                                                           ErrorSlot error) = nullptr;
};

/// The end of the header fields: a table shorter than this is no table.
inline constexpr std::size_t kToolsOpsHeaderSize = offsetof(ToolsOps, callPlugInsToValidateProfile);

using ToolsEntryPoint = const ToolsOps* (*)(std::uint32_t hostAbiVersion);

}  // namespace qb::tools

/// The entry point every tools module defines (with `QB_TOOLS_MODULE_ENTRY`).
extern "C" __attribute__((visibility("default"))) const qb::tools::ToolsOps*
QBZEVToolsInterfacePrincipal(std::uint32_t hostAbiVersion);

/// Opens the definition of a module's entry point.
#define QB_TOOLS_MODULE_ENTRY \
  extern "C" const qb::tools::ToolsOps* QBZEVToolsInterfacePrincipal(std::uint32_t hostAbiVersion)
