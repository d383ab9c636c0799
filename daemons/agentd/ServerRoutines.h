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

/// Who may call a routine. The table enforces it before the handler runs.
enum class Access {
  /// The super-user only.
  SuperUserOnly,
  /// The super-user, or a caller whose uid is the integer argument at `uidArgument` (a caller
  /// acting on its own account).
  SuperUserOrOwnUid,
  /// Anyone: the handler judges each request itself (the store commands).
  HandlerJudges,
};

struct RoutineEntry {
  std::string name;
  Access access = Access::SuperUserOnly;
  std::size_t uidArgument = 0;
  std::unique_ptr<RoutineHandler> handler;
};

class RoutineTable {
 public:
  /// Installs (or replaces) the handler of `routine`.
  void set(std::int32_t routine, RoutineEntry entry);
  const RoutineEntry* find(std::int32_t routine) const;

  /// Judges and runs one request. Refusals and unknown routines are logged and answered with the
  /// error form.
  RoutineReply dispatch(const Caller& caller, const RoutineRequest& request) const;

 private:
  std::map<std::int32_t, RoutineEntry> entries_;
};

/// A handler for a routine that is not served yet: it logs and answers kStatusUnimplemented.
std::unique_ptr<RoutineHandler> makePendingRoutine(std::string name);

/// The store command routine (18022) over `stores`.
std::unique_ptr<RoutineHandler> makeStoreCommandRoutine(Stores& stores);

/// Everything the routines of one agent share.
struct AgentContext {
  Stores& stores;
};

/// The agent's routine table: the store commands, and every other routine of the protocol with
/// its access rule. Routines whose work lives elsewhere are installed as pending handlers; their
/// owners replace them here.
RoutineTable makeRoutineTable(AgentContext& context);

}  // namespace qb::agentd
