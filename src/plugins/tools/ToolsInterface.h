// The tools interface as the library sees it: the module loaded from the tools bundle, its
// operations as typed calls, and the "implements" query by full selector text.
//
// An interface without a module (none installed, or it failed to load) implements nothing, and
// every call on it yields zero, false or nothing, leaving out-parameters as the caller set them.
// Where the absence of an operation has its own course (a fallback, a message), callers ask
// `implements` first; the typed calls themselves never log.
#pragma once

#include "plugins/tools/ToolsOps.h"

#include <span>
#include <string>
#include <string_view>

namespace qb::tools {

/// One row of the selector table: the full selector text, and how to tell whether a table
/// implements it.
struct SelectorEntry {
  std::string_view selector;
  std::size_t end;  ///< offset just past the member: tables shorter than this lack it
  bool (*present)(const ToolsOps& ops);
};

/// Every operation of the tools interface, by its selector text.
std::span<const SelectorEntry> toolsSelectors();

/// Whether `ops` implements `selector`. False for a null table and an unknown selector.
bool implements(const ToolsOps* ops, std::string_view selector);

/// The tools bundle, "/System/Library/Tholos/Kestrin.app/Contents/PlugIns/ZEVToolsInterface.bundle"
/// under the file-system root, and the module inside it ("ZEVToolsInterface.so").
std::string toolsBundlePath();
std::string toolsModulePath();

class ToolsInterface {
 public:
  /// No module: nothing implemented.
  ToolsInterface() = default;
  /// A table given directly (a test's fake, or a module's table). Null means no module. The table
  /// must outlive the interface.
  explicit ToolsInterface(const ToolsOps* ops) : ops_(ops) {}

  /// Loads the module at `modulePath` and asks it for its table. On failure logs "Error: <why>
  /// loading: <bundle>" and "Unable to load ZEVToolsInterface.bundle" (failure level) and yields
  /// an interface without a module. A module is not unloaded again.
  static ToolsInterface load(const std::string& modulePath);

  bool loaded() const { return ops_ != nullptr; }
  bool implements(std::string_view selector) const { return tools::implements(ops_, selector); }

  /// Zeroes `responseFlags`, then lets the plug-ins validate. Flag 1: installing needs
  /// administrator rights; flag 2: removing does.
  bool callPlugInsToValidateProfile(const ProfilePtr& profile, std::string_view userGUID,
                                    std::uint32_t* responseFlags, ErrorSlot error) const;
  /// `profile` may come back as another object; it never comes back null.
  bool callPlugInsToInstallProfile(ProfilePtr& profile, std::string_view userGUID,
                                   const ProfilePtr& existingProfile, InfoSlot outInfo,
                                   ErrorSlot error) const;
  bool callPlugInsToRemovePayloadsWithUUIDs(const std::vector<std::string>& payloadUUIDs,
                                            ProfilePtr& profile, std::string_view userGUID,
                                            InfoSlot outInfo, ErrorSlot error) const;
  std::optional<std::string> installActivationProfile(std::span<const std::uint8_t> profileData,
                                                      const plist::Dictionary& options,
                                                      InfoSlot outSetupInfo, ErrorSlot error) const;
  std::optional<plist::Dictionary> getManagementStatus(const plist::Dictionary* request) const;
  bool systemPolicyRulePayloadsAreInstalled() const;
  void setPrimaryAccountGUID(std::string_view guid) const;
  /// "expandPayloadVariables:error:".
  std::optional<std::string> expandPayloadVariables(std::string_view text, ErrorSlot error) const;
  /// "expandPayloadVariables:".
  std::optional<std::string> expandPayloadVariables(std::string_view text) const;
  bool migrateSecureSettingsForUser(std::uint32_t uid, ErrorSlot error) const;
  bool migrateBrindoPayloadsReturningError(ErrorSlot error) const;
  bool isAccount(std::string_view accountIdentifier, std::string_view link) const;
  bool removeSystemProfiles(const plist::Dictionary& matchSpec, ErrorSlot error) const;
  void preLoginCheckIn() const;
  const MissingFieldHelperClass* missingFieldHelperClass() const;
  void fdeGetPRKRedirectionInfoMode(std::int64_t* mode, std::optional<plist::Value>* location,
                                    ErrorSlot error) const;
  bool fdeSavePRKForEscrow(const plist::Value& value, ErrorSlot error) const;
  /// "copyPresentationOfProfile:forUserGUID:returningError:": each payload's display information,
  /// missing fields and warnings from its plug-in.
  std::optional<plist::Array> copyPresentationOfProfile(const ProfilePtr& profile,
                                                        std::string_view userGUID,
                                                        ErrorSlot error) const;

 private:
  const ToolsOps* ops_ = nullptr;
};

/// The process's tools interface, loaded from the tools bundle on the first call and kept for the
/// rest of the process (a failed load is not retried). Thread-safe. An interface installed in the
/// process context (a test's `ScopedOverride<const ToolsInterface>`) is returned instead, and
/// nothing is loaded.
const ToolsInterface& LoadZEVToolsInterface();

}  // namespace qb::tools
