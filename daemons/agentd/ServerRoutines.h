// The agent's routines: one handler per routine number, each with the rule that says who may call
// it. The server decodes a request, resolves its caller and hands both to `RoutineTable::dispatch`;
// the table refuses what the caller may not do before the handler sees it.
//
// Handlers see decoded requests only (buffers and the integer and string fields in routine order,
// buffer lengths left out), so they can be tested and fuzzed without a socket.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ServerCaller.h"
#include "agent/AgentProtocol.h"

namespace qb::agentd {

class Stores;

using RoutineArgument = std::variant<std::int32_t, std::string>;

struct RoutineRequest {
  std::int32_t routine = 0;
  std::vector<std::span<const std::uint8_t>> buffers;
  std::vector<RoutineArgument> arguments;

  std::int32_t integer(std::size_t index) const;     ///< 0 when absent or not an integer
  std::string_view string(std::size_t index) const;  ///< "" when absent or not a string
};

/// What a handler answers. `errorForm` sends only the non-zero `returnCode` (valid for every
/// routine that has a reply); otherwise the routine's own form is sent: the return code for a
/// return-code routine, the return code and `values` for a scalar one, `buffers` and `values`
/// for a buffer one.
struct RoutineReply {
  bool errorForm = false;
  std::int32_t returnCode = 0;
  std::vector<std::vector<std::uint8_t>> buffers;
  std::array<std::int32_t, 2> values{};

  static RoutineReply error(std::int32_t code) {
    RoutineReply reply;
    reply.errorForm = true;
    reply.returnCode = code;
    return reply;
  }
  static RoutineReply code(std::int32_t code) {
    RoutineReply reply;
    reply.returnCode = code;
    return reply;
  }
  /// A scalar reply with return code 0 and one value (a routine's "status").
  static RoutineReply status(std::int32_t status) {
    RoutineReply reply;
    reply.values[0] = status;
    return reply;
  }
};

class RoutineHandler {
 public:
  virtual ~RoutineHandler() = default;
  virtual RoutineReply handle(const Caller& caller, const RoutineRequest& request) = 0;
};

/// Who may call a routine: stated with the routine in the protocol's table.
using agent::Access;

/// The handlers of the protocol's routines. Every routine of the protocol has its place: its name
/// and access rule come from the protocol's table, its handler from whoever serves it. A routine
/// without a handler is judged like any other and then answered with kStatusUnimplemented.
class RoutineTable {
 public:
  /// Installs (or replaces) the handler of `routine`, a routine of the protocol; a number the
  /// protocol does not have is logged and ignored.
  void serve(std::int32_t routine, std::unique_ptr<RoutineHandler> handler);
  /// The handler of `routine`, or null when none is installed.
  const RoutineHandler* handler(std::int32_t routine) const;

  /// Judges and runs one request. Refusals, routines without a handler and unknown routines are
  /// logged and answered with the error form.
  RoutineReply dispatch(const Caller& caller, const RoutineRequest& request) const;

 private:
  std::map<std::int32_t, std::unique_ptr<RoutineHandler>> handlers_;
};

/// The store command routine (18022) over `stores`.
std::unique_ptr<RoutineHandler> makeStoreCommandRoutine(Stores& stores);

/// Everything the routines of one agent share.
struct AgentContext {
  Stores& stores;
};

/// The agent's routine table with the handlers that need only the stores: the store commands and
/// the secure settings; and the passcode policy (PasscodePolicyRoutine.h). The file side is installed by `installFileRoutines` (FileRoutines.h).
RoutineTable makeRoutineTable(AgentContext& context);

}  // namespace qb::agentd
