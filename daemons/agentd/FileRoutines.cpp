/*
 * Adapts free functions to the agent's routine table and the profile store to the ProfileSource
 * interface. At start-up installFileRoutines() wraps one lambda per routine in a heap-allocated
 * handler; when a request arrives, the lambda unpacks its strings, integers and buffers by
 * position and turns the function's result into a RoutineReply. The flag and recomposition
 * handlers work through the given ProfileSource, while the others act on their request alone.
 * StoreProfileSource answers its profile queries by passing the store's records through
 * dictionaries(), which drops unfinished installations.
 */
#include "FileRoutines.h"

#include <memory>
#include <string>
#include <utility>

#include "CacheFiles.h"
#include "DirectoryAccounts.h"
#include "FlagFiles.h"
#include "LoginWindowSettings.h"
#include "PendingInstall.h"
#include "Recomposition.h"
#include "Store.h"
#include "agent/AgentProtocol.h"

namespace qb::agentd {
namespace {

// A buffer the request does not carry reads as an empty span, so a handler sees no difference
// between a missing buffer and an empty one. The login-window routine relies on this when a
// request sets a single entry and sends no dictionary.
std::span<const std::uint8_t> buffer(const RoutineRequest& request, std::size_t index) {
  return index < request.buffers.size() ? request.buffers[index] : std::span<const std::uint8_t>();
}

// A handler from a function of the caller and the request.
template <typename F>
class FunctionRoutine : public RoutineHandler {
 public:
  // The function object is owned by the handler and lives as long as it does, so whatever a lambda
  // captures by reference has to outlive the handler.
  explicit FunctionRoutine(F function) : function_(std::move(function)) {}
  RoutineReply handle(const Caller& caller, const RoutineRequest& request) override {
    return function_(caller, request);
  }

 private:
  F function_;
};

// Deduces the lambda's type, which cannot be spelled out at the call, and hands the handler over
// as the base pointer that the table takes.
template <typename F>
std::unique_ptr<RoutineHandler> routine(F function) {
  return std::make_unique<FunctionRoutine<F>>(std::move(function));
}

// Takes the store's result by value so that the profiles can be moved out of it. A store error is
// passed on unchanged, which keeps "cannot be read" apart from "no profiles".
Expected<std::vector<plist::Dictionary>, std::error_code> dictionaries(
    StoreResult<std::vector<StoredRecord>> records) {
  if (!records) return Unexpected(records.error());
  std::vector<plist::Dictionary> out;
  out.reserve(records->size());
  for (StoredRecord& record : *records) {
    // An installation that has not finished has applied nothing that may be relied on: its
    // settings are composed once it has, and never when it is backed out.
    if (isInstallPending(record.profile)) continue;
    // The record is left with an emptied profile; nothing reads it again, because the vector
    // belongs to this call.
    out.push_back(std::move(record.profile));
  }
  return out;
}

}  // namespace

Expected<std::vector<plist::Dictionary>, std::error_code> StoreProfileSource::profilesForUser(
    std::string_view userGuid) {
  return dictionaries(store_.recordsForUser(userGuid, false));
}

Expected<std::vector<plist::Dictionary>, std::error_code> StoreProfileSource::deviceProfiles() {
  return dictionaries(store_.deviceRecords());
}

// Asks for a count instead of loading records, so the pending-install filter of dictionaries()
// plays no part in this answer.
Expected<bool, std::error_code> StoreProfileSource::anyProfileInstalled() {
  auto count = store_.recordCount();
  if (!count) return Unexpected(count.error());
  return *count > 0;
}

Expected<ChangedDomains, std::error_code> StoreProfileSource::changedDomains(
    std::string_view userGuid) {
  return store_.changedDomains(userGuid);
}

Expected<std::vector<plist::Dictionary>, std::error_code> StoreProfileSource::profilesForDomains(
    std::string_view userGuid, const DomainSet& domains) {
  return dictionaries(store_.recordsForDomains(userGuid, domains));
}

// The generation alone goes to the store, so the caller has to hand back the ChangedDomains it was
// given and not one it built itself.
Expected<void, std::error_code> StoreProfileSource::settleChangedDomains(
    std::string_view userGuid, const ChangedDomains& changed) {
  return store_.settleChangedDomains(userGuid, changed.generation);
}

void installFileRoutines(RoutineTable& table, ProfileSource& profiles, NotificationPoster& poster) {
  table.serve(agent::kRoutineUpdateProfilesFlagFile,
              routine([&profiles](const Caller&, const RoutineRequest&) {
                return RoutineReply::code(updateProfilesFlagFile(profiles));
              }));
  // buffer: settings; strings: key, second, third
  table.serve(agent::kRoutineUpdateManagedLoginwindowDict,
              routine([](const Caller&, const RoutineRequest& request) {
                return RoutineReply::status(updateManagedLoginWindowSettings(
                    request.string(0), request.string(1), request.string(2), buffer(request, 0)));
              }));
  // buffer: record; string: file name
  table.serve(agent::kRoutineCacheCloudRecordInfo,
              routine([](const Caller&, const RoutineRequest& request) {
                return RoutineReply::status(writeCacheFile(request.string(0), buffer(request, 0)));
              }));
  // buffers: authorization, information; integer: uid; strings: user name, profile UUID;
  // integer: install-at-login. Who may ask is judged by the peer, so the authorization buffer is
  // not needed.
  const RecompositionServices services = systemRecompositionServices(profiles, poster);
  // The services are built once, at installation, and captured by copy: the local variable is gone
  // when the first request arrives.
  table.serve(agent::kRoutineRecompositeProfileWithInfo,
              routine([services](const Caller& caller, const RoutineRequest& request) {
                RecompositionRequest decoded;
                // Two uids travel on: this one comes from the Caller, the next is merely what the
                // request states. They are kept in separate fields so that recomposition can tell
                // them apart.
                decoded.callerUid = caller.uid;
                decoded.requestUid = request.integer(0);
                decoded.userName = std::string(request.string(1));
                decoded.profileUUID = std::string(request.string(2));
                return RoutineReply::code(recomposeManagedPreferences(services, decoded));
              }));
  table.serve(agent::kRoutineCloudConfigSetFlag,
              routine([](const Caller&, const RoutineRequest& request) {
                return RoutineReply::status(setHintFlag(request.string(0)));
              }));
  table.serve(agent::kRoutineCloudConfigClearFlag,
              routine([](const Caller&, const RoutineRequest& request) {
                return RoutineReply::status(clearHintFlag(request.string(0)));
              }));
}

}  // namespace qb::agentd
