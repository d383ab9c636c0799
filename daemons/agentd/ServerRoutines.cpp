#include "ServerRoutines.h"

#include <quorbis/foundation/PlistCodec.h>

#include <utility>

#include "SecureSettingsRoutine.h"
#include "StoreCommands.h"
#include "agent/AgentProtocol.h"
#include "foundation/log/Log.h"

namespace qb::agentd {
namespace {

class PendingRoutine : public RoutineHandler {
 public:
  explicit PendingRoutine(std::string name) : name_(std::move(name)) {}
  RoutineReply handle(const Caller& caller, const RoutineRequest& request) override {
    logMessage(LogLevel::Failure, "agentd: %s (%d) from uid %u is not served by this agent",
               name_.c_str(), request.routine, static_cast<unsigned>(caller.uid));
    return RoutineReply::error(kStatusUnimplemented);
  }

 private:
  std::string name_;
};

// Store commands: buffer 1 is the request dictionary, then the command and the selector. The
// reply is always the buffer form (reply dictionary, status), so that a refusal reaches the
// caller as the agent's status.
class StoreCommandRoutine : public RoutineHandler {
 public:
  explicit StoreCommandRoutine(Stores& stores) : stores_(stores) {}
  RoutineReply handle(const Caller& caller, const RoutineRequest& request) override {
    const std::span<const std::uint8_t> bytes =
        request.buffers.empty() ? std::span<const std::uint8_t>() : request.buffers[0];
    const std::int32_t command = request.integer(0);
    const std::int32_t selector = request.integer(1);
    StoreCommandReply result = runStoreCommand(stores_, caller, command, selector, bytes);
    plist::WriteResult encoded = plist::writeBinary(plist::Value(std::move(result.reply)));
    RoutineReply reply;
    if (!encoded) {
      logMessage(LogLevel::Error, "agentd: reply to store command %d cannot be written: %s",
                 command, encoded.error().description().c_str());
      return RoutineReply::error(kStatusStoreFailure);
    }
    reply.buffers.push_back(std::move(*encoded));
    reply.values[0] = result.status;
    return reply;
  }

 private:
  Stores& stores_;
};

}  // namespace

std::int32_t RoutineRequest::integer(std::size_t index) const {
  if (index >= arguments.size()) return 0;
  const auto* value = std::get_if<std::int32_t>(&arguments[index]);
  return value != nullptr ? *value : 0;
}

std::string_view RoutineRequest::string(std::size_t index) const {
  if (index >= arguments.size()) return {};
  const auto* value = std::get_if<std::string>(&arguments[index]);
  return value != nullptr ? std::string_view(*value) : std::string_view();
}

void RoutineTable::set(std::int32_t routine, RoutineEntry entry) {
  entries_[routine] = std::move(entry);
}

const RoutineEntry* RoutineTable::find(std::int32_t routine) const {
  auto found = entries_.find(routine);
  return found == entries_.end() ? nullptr : &found->second;
}

RoutineReply RoutineTable::dispatch(const Caller& caller, const RoutineRequest& request) const {
  const RoutineEntry* entry = find(request.routine);
  if (entry == nullptr || !entry->handler) {
    logMessage(LogLevel::Failure, "agentd: routine %d from uid %u is unknown", request.routine,
               static_cast<unsigned>(caller.uid));
    return RoutineReply::error(agent::kRequestUnknownRoutine);
  }
  if (!caller.isRoot()) {
    bool allowed = false;
    switch (entry->access) {
      case Access::SuperUserOnly:
        break;
      case Access::SuperUserOrOwnUid:
        allowed = entry->uidArgument < request.arguments.size() &&
                  std::holds_alternative<std::int32_t>(request.arguments[entry->uidArgument]) &&
                  static_cast<uid_t>(request.integer(entry->uidArgument)) == caller.uid &&
                  !caller.userGuid.empty();
        break;
      case Access::HandlerJudges:
        allowed = true;
        break;
    }
    if (!allowed) {
      logMessage(LogLevel::Failure, "agentd: %s from uid %u refused: not permitted",
                 entry->name.c_str(), static_cast<unsigned>(caller.uid));
      return RoutineReply::error(kStatusNotPermitted);
    }
  }
  return entry->handler->handle(caller, request);
}

std::unique_ptr<RoutineHandler> makePendingRoutine(std::string name) {
  return std::make_unique<PendingRoutine>(std::move(name));
}

std::unique_ptr<RoutineHandler> makeStoreCommandRoutine(Stores& stores) {
  return std::make_unique<StoreCommandRoutine>(stores);
}

RoutineTable makeRoutineTable(AgentContext& context) {
  RoutineTable table;
  auto pending = [&](std::int32_t routine, Access access, std::size_t uidArgument = 0) {
    const agent::RoutineLayout* layout = agent::routineLayout(routine);
    std::string name = layout != nullptr ? std::string(layout->name) : std::to_string(routine);
    table.set(routine, {name, access, uidArgument, makePendingRoutine(name)});
  };

  table.set(agent::kRoutinePersistentStoreCmd, {"zevUsr_persistentstorecmd", Access::HandlerJudges,
                                                0, makeStoreCommandRoutine(context.stores)});

  // The file side: flag files, caches, login-window settings and managed-preference
  // recomposition. A caller other than the super-user may only have its own preferences
  // recomposed (argument 0 of the recomposition is the user id).
  pending(agent::kRoutineUpdateProfilesFlagFile, Access::SuperUserOnly);
  pending(agent::kRoutineUpdateManagedLoginwindowDict, Access::SuperUserOnly);
  pending(agent::kRoutineCacheCloudRecordInfo, Access::SuperUserOnly);
  pending(agent::kRoutineRecompositeProfileWithInfo, Access::SuperUserOrOwnUid, 0);
  pending(agent::kRoutineCloudConfigSetFlag, Access::SuperUserOnly);
  pending(agent::kRoutineCloudConfigClearFlag, Access::SuperUserOnly);

  // Directory-stored profiles and enrollment.
  pending(agent::kRoutineHasKYProfiles, Access::SuperUserOnly);
  pending(agent::kRoutineGetKYProfiles, Access::SuperUserOnly);
  pending(agent::kRoutineSetPasscodePolicy, Access::SuperUserOnly);
  pending(agent::kRoutineCloudConfiguration, Access::SuperUserOnly);
  pending(agent::kRoutineCloudConfigNeedsEnroll, Access::SuperUserOnly);
  pending(agent::kRoutineCloudConfigSkipEnroll, Access::SuperUserOnly);

  // Secure settings, written for the plug-ins' host.
  installSecureSettingsRoutine(table);
  return table;
}

}  // namespace qb::agentd
