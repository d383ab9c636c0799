/*
 * Gives the library typed access to operations that a loadable module serves through a table of
 * function pointers. Loading opens the module, asks its entry point for the table and checks the
 * header; the resulting interface holds just the table pointer, null after a failure. Each typed
 * call checks that the table is long enough and the pointer is set, then passes the module's
 * principal object first. Queries by selector text make the same check through a static list of
 * member offsets, and two of the calls rely on that query because they have work left to do after
 * the module returns.
 */
#include "plugins/tools/ToolsInterface.h"

#include "foundation/log/Log.h"
#include "platform/base/FileSystemRoot.h"
#include "platform/base/ProcessContext.h"
#include "platform/module/LoadableModule.h"

#include <algorithm>
#include <iterator>

namespace qb::tools {

namespace {

// `end` is the member's offset plus its size, so a table whose `size` reaches `end` holds the
// whole pointer. With 8-byte pointers the header takes 16 bytes, so the first operation ends at 24
// and the second at 32: a table of size 24 can offer only the first. The lambda captures nothing,
// which lets it convert to the plain function pointer in `present`.
#define QB_TOOLS_OP(text, member)                                 \
  SelectorEntry {                                                 \
    text, offsetof(ToolsOps, member) + sizeof(ToolsOps::member),  \
        [](const ToolsOps& ops) { return ops.member != nullptr; } \
  }

// An operation without a row here is reported as not implemented, even though its typed call may
// work, because QB_TOOLS_CALL reads the operations table directly. Row order does not matter,
// since lookup compares the whole text; that also keeps the two expandPayloadVariables rows apart.
constexpr SelectorEntry kTable[] = {
    QB_TOOLS_OP("callPlugInsToValidateProfile:forUserGUID:responseFlags:returningError:",
                callPlugInsToValidateProfile),
    QB_TOOLS_OP("callPlugInsToInstallProfile:forUserGUID:existingProfile:outInfo:returningError:",
                callPlugInsToInstallProfile),
    QB_TOOLS_OP("callPlugInsToRemovePayloadsWithUUIDs:fromProfile:forUserGUID:outInfo:"
                "returningError:",
                callPlugInsToRemovePayloadsWithUUIDs),
    QB_TOOLS_OP("installActivationProfile:options:returningMDMSetupInfo:returningError:",
                installActivationProfile),
    QB_TOOLS_OP("getManagementStatus:", getManagementStatus),
    QB_TOOLS_OP("systemPolicyRulePayloadsAreInstalled", systemPolicyRulePayloadsAreInstalled),
    QB_TOOLS_OP("setPrimaryAccountGUID:", setPrimaryAccountGUID),
    QB_TOOLS_OP("expandPayloadVariables:error:", expandPayloadVariablesError),
    QB_TOOLS_OP("expandPayloadVariables:", expandPayloadVariables),
    QB_TOOLS_OP("migrateSecureSettingsForUser:error:", migrateSecureSettingsForUser),
    QB_TOOLS_OP("migrateBrindoPayloadsReturningError:", migrateBrindoPayloadsReturningError),
    QB_TOOLS_OP("isAccount:managedByLink:", isAccount),
    QB_TOOLS_OP("removeSystemProfiles:returningError:", removeSystemProfiles),
    QB_TOOLS_OP("preLoginCheckIn", preLoginCheckIn),
    QB_TOOLS_OP("missingFieldHelperClass", missingFieldHelperClass),
    QB_TOOLS_OP("fdeGetPRKRedirectionInfoMode:location:error:", fdeGetPRKRedirectionInfoMode),
    QB_TOOLS_OP("fdeSavePRKForEscrow:error:", fdeSavePRKForEscrow),
    QB_TOOLS_OP("copyPresentationOfProfile:forUserGUID:returningError:", copyPresentationOfProfile),
};

#undef QB_TOOLS_OP

// An absolute path that toolsBundlePath places below the file-system root, so it is not opened as
// it stands.
constexpr std::string_view kToolsFolder = "/System/Library/Tholos/Kestrin.app/Contents/PlugIns";
constexpr std::string_view kBundleName = "ZEVToolsInterface.bundle";
constexpr std::string_view kModuleName = "ZEVToolsInterface.so";

// Calls `member` of the table when the table has it; otherwise returns `fallback`.
#define QB_TOOLS_CALL(member, fallback, ...)                                                 \
  do {                                                                                       \
    if (ops_ == nullptr || ops_->size < offsetof(ToolsOps, member) + sizeof(ops_->member) || \
        ops_->member == nullptr) {                                                           \
      return fallback;                                                                       \
    }                                                                                        \
    return ops_->member(ops_->principal __VA_OPT__(, ) __VA_ARGS__);                         \
  } while (false)

// The module's error for a failed load: why, in the loader's words.
std::optional<std::string> tableProblem(const ToolsOps* ops) {
  if (ops == nullptr) return "the module serves no table for this library";
  // The size test must come before `abiVersion` is read, since a shorter table may not hold that
  // field. A table that covers the header but not every operation passes, and its absent tail
  // counts as not implemented.
  if (ops->size < kToolsOpsHeaderSize) return "the module's table is too short";
  // The match is exact: a newer module is refused just as an older one is.
  if (ops->abiVersion != kToolsAbiVersion) return "the module was built for another library";
  return std::nullopt;
}

}  // namespace

std::span<const SelectorEntry> toolsSelectors() { return kTable; }

bool implements(const ToolsOps* ops, std::string_view selector) {
  if (ops == nullptr) return false;
  const auto* entry = std::ranges::find(kTable, selector, &SelectorEntry::selector);
  // The order of the three tests matters: an unknown selector leaves `entry` past the end of the
  // list, and `present` reads the member, which is valid only once `size` is known to cover it.
  return entry != std::end(kTable) && ops->size >= entry->end && entry->present(*ops);
}

std::string toolsBundlePath() {
  return qb::platform::underRoot(kToolsFolder) + "/" + std::string(kBundleName);
}

std::string toolsModulePath() { return toolsBundlePath() + "/" + std::string(kModuleName); }

ToolsInterface ToolsInterface::load(const std::string& modulePath) {
  std::string problem;
  // Stays null on each failing path, so the single test after the branches handles a module that
  // does not open, a missing entry point and a rejected table.
  const ToolsOps* ops = nullptr;
  auto module = qb::platform::LoadableModule::open(modulePath);
  if (!module) {
    problem = module.error();
  } else if (auto entry = reinterpret_cast<ToolsEntryPoint>(module->symbol(kToolsEntryPoint));
             entry == nullptr) {
    problem = std::string("no entry point ") + kToolsEntryPoint;
  } else {
    ops = entry(kToolsAbiVersion);
    if (auto bad = tableProblem(ops)) {
      problem = *bad;
      // Without this reset a rejected table would skip the log below and be handed to the
      // interface as usable.
      ops = nullptr;
    }
  }
  if (ops == nullptr) {
    // A module without the entry point gives "Error: no entry point QBZEVToolsInterfacePrincipal
    // loading: " followed by the bundle path.
    logMessage(LogLevel::Failure, "Error: %s loading: %s", problem.c_str(),
               toolsBundlePath().c_str());
    logMessage(LogLevel::Failure, "Unable to load ZEVToolsInterface.bundle");
  }
  // The interface keeps a bare pointer while `module` goes out of scope here, so the table and its
  // functions have to stay mapped after the handle is gone.
  return ToolsInterface(ops);
}

bool ToolsInterface::callPlugInsToValidateProfile(const ProfilePtr& profile,
                                                  std::string_view userGUID,
                                                  std::uint32_t* responseFlags,
                                                  ErrorSlot error) const {
  // Done before the table is checked, so the caller reads 0 rather than a stale value even when no
  // module answers.
  if (responseFlags != nullptr) *responseFlags = 0;
  QB_TOOLS_CALL(callPlugInsToValidateProfile, false, profile, userGUID, responseFlags, error);
}

bool ToolsInterface::callPlugInsToInstallProfile(ProfilePtr& profile, std::string_view userGUID,
                                                 const ProfilePtr& existingProfile,
                                                 InfoSlot outInfo, ErrorSlot error) const {
  // QB_TOOLS_CALL returns straight from the method, which would skip the null check on the profile
  // below. This query also covers a null `ops_`, so the direct call is valid after it. The text
  // must match its row in kTable exactly, or the operation is never called.
  if (!implements("callPlugInsToInstallProfile:forUserGUID:existingProfile:outInfo:"
                  "returningError:")) {
    return false;
  }
  // The module may hand back another object for the profile, but never none: the caller goes on
  // working with whatever comes back.
  ProfilePtr original = profile;
  const bool ok = ops_->callPlugInsToInstallProfile(ops_->principal, profile, userGUID,
                                                    existingProfile, outInfo, error);
  // Runs whatever `ok` says, so the profile is also restored after a failed call.
  if (profile == nullptr) profile = std::move(original);
  return ok;
}

bool ToolsInterface::callPlugInsToRemovePayloadsWithUUIDs(
    const std::vector<std::string>& payloadUUIDs, ProfilePtr& profile, std::string_view userGUID,
    InfoSlot outInfo, ErrorSlot error) const {
  if (!implements("callPlugInsToRemovePayloadsWithUUIDs:fromProfile:forUserGUID:outInfo:"
                  "returningError:")) {
    return false;
  }
  // The copy shares ownership, which keeps the caller's object alive if the module overwrites or
  // clears `profile`.
  ProfilePtr original = profile;
  const bool ok = ops_->callPlugInsToRemovePayloadsWithUUIDs(ops_->principal, payloadUUIDs, profile,
                                                             userGUID, outInfo, error);
  if (profile == nullptr) profile = std::move(original);
  return ok;
}

std::optional<std::string> ToolsInterface::installActivationProfile(
    std::span<const std::uint8_t> profileData, const plist::Dictionary& options,
    InfoSlot outSetupInfo, ErrorSlot error) const {
  QB_TOOLS_CALL(installActivationProfile, std::nullopt, profileData, options, outSetupInfo, error);
}

std::optional<plist::Dictionary> ToolsInterface::getManagementStatus(
    const plist::Dictionary* request) const {
  QB_TOOLS_CALL(getManagementStatus, std::nullopt, request);
}

bool ToolsInterface::systemPolicyRulePayloadsAreInstalled() const {
  // With no further arguments, `__VA_OPT__` drops the comma and the operation receives just the
  // principal.
  QB_TOOLS_CALL(systemPolicyRulePayloadsAreInstalled, false);
}

void ToolsInterface::setPrimaryAccountGUID(std::string_view guid) const {
  // The fallback `void()` lets the macro's return statement compile in a method that returns
  // nothing.
  QB_TOOLS_CALL(setPrimaryAccountGUID, void(), guid);
}

std::optional<std::string> ToolsInterface::expandPayloadVariables(std::string_view text,
                                                                  ErrorSlot error) const {
  // This overload uses its own table member. If the module offers only the form without an error
  // slot, the result is empty; there is no switch to the other operation.
  QB_TOOLS_CALL(expandPayloadVariablesError, std::nullopt, text, error);
}

std::optional<std::string> ToolsInterface::expandPayloadVariables(std::string_view text) const {
  QB_TOOLS_CALL(expandPayloadVariables, std::nullopt, text);
}

bool ToolsInterface::migrateSecureSettingsForUser(std::uint32_t uid, ErrorSlot error) const {
  QB_TOOLS_CALL(migrateSecureSettingsForUser, false, uid, error);
}

bool ToolsInterface::migrateBrindoPayloadsReturningError(ErrorSlot error) const {
  QB_TOOLS_CALL(migrateBrindoPayloadsReturningError, false, error);
}

bool ToolsInterface::isAccount(std::string_view accountIdentifier, std::string_view link) const {
  QB_TOOLS_CALL(isAccount, false, accountIdentifier, link);
}

bool ToolsInterface::removeSystemProfiles(const plist::Dictionary& matchSpec,
                                          ErrorSlot error) const {
  QB_TOOLS_CALL(removeSystemProfiles, false, matchSpec, error);
}

void ToolsInterface::preLoginCheckIn() const { QB_TOOLS_CALL(preLoginCheckIn, void()); }

const MissingFieldHelperClass* ToolsInterface::missingFieldHelperClass() const {
  QB_TOOLS_CALL(missingFieldHelperClass, nullptr);
}

void ToolsInterface::fdeGetPRKRedirectionInfoMode(std::int64_t* mode,
                                                  std::optional<plist::Value>* location,
                                                  ErrorSlot error) const {
  // Nothing returned tells an absent operation from a completed one, so callers should initialise
  // `mode` and `location` or ask `implements` first.
  QB_TOOLS_CALL(fdeGetPRKRedirectionInfoMode, void(), mode, location, error);
}

bool ToolsInterface::fdeSavePRKForEscrow(const plist::Value& value, ErrorSlot error) const {
  QB_TOOLS_CALL(fdeSavePRKForEscrow, false, value, error);
}

std::optional<plist::Array> ToolsInterface::copyPresentationOfProfile(const ProfilePtr& profile,
                                                                      std::string_view userGUID,
                                                                      ErrorSlot error) const {
  QB_TOOLS_CALL(copyPresentationOfProfile, std::nullopt, profile, userGUID, error);
}

const ToolsInterface& LoadZEVToolsInterface() {
  return qb::platform::ProcessContext::process().service<const ToolsInterface>([] {
    // A failed load still produces an object, one with a null table, so callers always get a valid
    // reference.
    return std::make_unique<const ToolsInterface>(ToolsInterface::load(toolsModulePath()));
  });
}

}  // namespace qb::tools
