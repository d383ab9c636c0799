/*
 * Routes a decoded request to the handler installed for its routine number. The dispatch goes in a
 * fixed order: unknown routine, access rule, absent handler, then the handler itself, so a caller
 * without the right is not told whether the routine is served. The store command handler keeps a
 * reference to the stores, which must therefore outlive the table.
 */
#include "ServerRoutines.h"

#include <quorbis/foundation/PlistCodec.h>

#include <utility>

#include "CloudConfigRoutines.h"
#include "DirectoryProfilesRoutine.h"
#include "PasscodePolicyRoutine.h"
#include "SecureSettingsRoutine.h"
#include "StoreCommands.h"
#include "agent/AgentProtocol.h"
#include "foundation/log/Log.h"

namespace qb::agentd {
namespace {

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
    // No result at all gives the error form; a result travels as a normal reply with its status in
    // values[0].
    std::optional<StoreWireReply> result =
        runStoreCommandForWire(stores_, caller, command, selector, bytes);
    if (!result) return RoutineReply::error(kStatusStoreFailure);
    RoutineReply reply;
    reply.buffers.push_back(std::move(result->reply));
    reply.values[0] = result->status;
    return reply;
  }

 private:
  Stores& stores_;
};

}  // namespace

// A missing field, a string and a real 0 all read as 0 here, so a handler that must tell them
// apart has to look at `arguments` itself.
std::int32_t RoutineRequest::integer(std::size_t index) const {
  if (index >= arguments.size()) return 0;
  const auto* value = std::get_if<std::int32_t>(&arguments[index]);
  return value != nullptr ? *value : 0;
}

// The view points into this request's own argument and is valid only while that argument lives
// unchanged.
std::string_view RoutineRequest::string(std::size_t index) const {
  if (index >= arguments.size()) return {};
  const auto* value = std::get_if<std::string>(&arguments[index]);
  return value != nullptr ? std::string_view(*value) : std::string_view();
}

void RoutineTable::serve(std::int32_t routine, std::unique_ptr<RoutineHandler> handler) {
  if (agent::routineLayout(routine) == nullptr) {
    logMessage(LogLevel::Error, "agentd: routine %d is not of the protocol; not served", routine);
    return;
  }
  // The table owns the handler. Installing a second one for the same number destroys the first, so
  // a pointer got from `handler` before that must not be used again.
  handlers_[routine] = std::move(handler);
}

const RoutineHandler* RoutineTable::handler(std::int32_t routine) const {
  auto found = handlers_.find(routine);
  return found == handlers_.end() ? nullptr : found->second.get();
}

namespace {

bool allowed(const agent::RoutineLayout& layout, const Caller& caller,
             const RoutineRequest& request) {
  if (caller.isRoot()) return true;
  switch (layout.access) {
    case Access::SuperUserOnly:
      return false;
    case Access::SuperUserOrOwnUid:
      // The kind is tested before the value because `integer` reads a string as 0. A caller with
      // uid 501 passes with the argument 501 and is refused with 502, with a string, with no
      // argument, or when its account has no GUID.
      return layout.uidArgument < request.arguments.size() &&
             std::holds_alternative<std::int32_t>(request.arguments[layout.uidArgument]) &&
             static_cast<uid_t>(request.integer(layout.uidArgument)) == caller.uid &&
             !caller.userGuid.empty();
    case Access::HandlerJudges:
      return true;
  }
  // An access value that no case names is refused.
  return false;
}

}  // namespace

RoutineReply RoutineTable::dispatch(const Caller& caller, const RoutineRequest& request) const {
  const agent::RoutineLayout* layout = agent::routineLayout(request.routine);
  if (layout == nullptr) {
    logMessage(LogLevel::Failure, "agentd: routine %d from uid %u is unknown", request.routine,
               static_cast<unsigned>(caller.uid));
    return RoutineReply::error(agent::kRequestUnknownRoutine);
  }
  const std::string name(layout->name);
  if (!allowed(*layout, caller, request)) {
    logMessage(LogLevel::Failure, "agentd: %s from uid %u refused: not permitted", name.c_str(),
               static_cast<unsigned>(caller.uid));
    return RoutineReply::error(kStatusNotPermitted);
  }
  RoutineHandler* served = nullptr;
  // Looked up with `find`, which never inserts: connections are served on threads of their own and
  // share this table. No lock is held around `handle` either, so a handler must bear being called
  // by several threads at once.
  if (auto found = handlers_.find(request.routine); found != handlers_.end()) {
    served = found->second.get();
  }
  if (served == nullptr) {
    logMessage(LogLevel::Failure, "agentd: %s (%d) from uid %u is not served by this agent",
               name.c_str(), request.routine, static_cast<unsigned>(caller.uid));
    return RoutineReply::error(kStatusUnimplemented);
  }
  return served->handle(caller, request);
}

std::unique_ptr<RoutineHandler> makeStoreCommandRoutine(Stores& stores) {
  return std::make_unique<StoreCommandRoutine>(stores);
}

RoutineTable makeRoutineTable(AgentContext& context) {
  RoutineTable table;
  table.serve(agent::kRoutinePersistentStoreCmd, makeStoreCommandRoutine(context.stores));
  installSecureSettingsRoutine(table);
  installPasscodePolicyRoutine(table);
  installDirectoryProfilesRoutines(table);
  installCloudConfigRoutines(table);
  return table;
}

}  // namespace qb::agentd
