// Agent requests are outside bytes: any local process may send them. Whatever the bytes, the
// request parser either refuses them with one of its two statuses or yields a request that
// matches its routine's layout, and the agent's dispatch answers in the routine's form. A caller
// that is not the super-user can only ever leave records filed under its own GUID behind; the
// super-user's store commands end in success or a documented refusal, never in a store failure.
#include <quorbis/foundation/PlistCodec.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "agent/AgentProtocol.h"
#include "agentd/ServerRoutines.h"
#include "agentd/Store.h"
#include "agentd/StoreCommands.h"
#include "platform/channel/Channel.h"
#include "platform/log/SystemLog.h"

namespace {

using namespace qb;  // NOLINT: a fuzz target

constexpr const char* kUserGuid = "F0220000-0000-0000-0000-000000000001";

struct Agent {
  std::string folder;
  std::unique_ptr<agentd::Stores> stores;
  std::unique_ptr<agentd::AgentContext> context;
  agentd::RoutineTable routines;

  explicit Agent(const char* name) {
    folder = (std::filesystem::temp_directory_path() /
              (std::string("qb-fuzz-agent-") + name + "-" + std::to_string(::getpid())))
                 .string();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    auto opened = agentd::Stores::open(folder, {.durable = false});
    QB_FUZZ_CHECK(opened.has_value());
    stores = std::move(*opened);
    context = std::make_unique<agentd::AgentContext>(agentd::AgentContext{*stores});
    routines = agentd::makeRoutineTable(*context);
  }
  ~Agent() {
    routines = {};
    context.reset();
    stores.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

// One agent for the ordinary caller and one for the super-user, made once: opening SQLite for
// every input would measure nothing but that. Their folders go when the process exits.
Agent& ordinaryAgent() {
  static Agent agent("user");
  return agent;
}
Agent& rootAgent() {
  static Agent agent("root");
  return agent;
}

std::size_t argumentFields(const agent::RoutineLayout& layout) {
  std::size_t n = 0;
  for (agent::Field f : layout.fields()) n += f != agent::Field::BufferLength ? 1 : 0;
  return n;
}

void checkReplyShape(const agent::RoutineLayout& layout, const agentd::RoutineReply& reply) {
  if (reply.errorForm) {
    QB_FUZZ_CHECK(reply.returnCode != 0);
    return;
  }
  if (layout.replyForm == agent::ReplyForm::Buffers) {
    QB_FUZZ_CHECK(reply.buffers.size() == layout.replyBuffers);
    if (layout.id == agent::kRoutinePersistentStoreCmd) {
      auto value = plist::read(reply.buffers[0]);
      QB_FUZZ_CHECK(value.has_value() && value->isDictionary());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 20) return 0;
  platform::LogCapture quiet;  // refusals log; keep the fuzzer's output readable

  agent::RequestResult parsed =
      agent::parseRequest(platform::channel::Packet::fromBytes({data, data + size}));
  if (!parsed.request) {
    QB_FUZZ_CHECK(parsed.status == agent::kRequestMalformed ||
                  parsed.status == agent::kRequestUnknownRoutine);
    return 0;
  }
  QB_FUZZ_CHECK(parsed.status == 0);
  const agent::ParsedRequest& request = *parsed.request;
  const agent::RoutineLayout& layout = *request.routine;
  QB_FUZZ_CHECK(agent::routineLayout(layout.id) == &layout);
  QB_FUZZ_CHECK(request.buffers.size() == layout.requestBuffers);
  QB_FUZZ_CHECK(request.arguments.size() == argumentFields(layout));
  for (const agent::ParsedArgument& argument : request.arguments) {
    if (const auto* text = std::get_if<std::string>(&argument)) {
      QB_FUZZ_CHECK(text->size() < agent::kMaxStringBytes);
    }
  }

  agentd::RoutineRequest decoded;
  decoded.routine = layout.id;
  for (const auto& buffer : request.buffers) decoded.buffers.push_back(buffer.bytes);
  for (const auto& argument : request.arguments) {
    if (const auto* integer = std::get_if<std::int32_t>(&argument)) {
      decoded.arguments.emplace_back(*integer);
    } else {
      decoded.arguments.emplace_back(std::get<std::string>(argument));
    }
  }

  // An ordinary caller: whatever it sends, nothing but its own records can exist afterwards.
  Agent& user = ordinaryAgent();
  const agentd::Caller caller{4242, 1234, 1234, kUserGuid};
  checkReplyShape(layout, user.routines.dispatch(caller, decoded));
  auto records = user.stores->profiles().allRecords(true);
  QB_FUZZ_CHECK(records.has_value());
  for (const agentd::StoredRecord& record : *records) QB_FUZZ_CHECK(record.userGuid == kUserGuid);
  auto provisioning = user.stores->provisioning().recordCount();
  QB_FUZZ_CHECK(provisioning.has_value() && *provisioning == 0);

  // The super-user's store commands: success or a refusal of the request, never a failure of
  // the store.
  if (layout.id == agent::kRoutinePersistentStoreCmd) {
    Agent& root = rootAgent();
    const agentd::Caller superUser{1, 0, 0, ""};
    const agentd::StoreCommandReply reply = agentd::runStoreCommand(
        *root.stores, superUser, decoded.integer(0), decoded.integer(1), decoded.buffers[0]);
    QB_FUZZ_CHECK(reply.status == 0 || reply.status == agentd::kStatusBadRequest);
    checkReplyShape(layout, root.routines.dispatch(superUser, decoded));
  }
  return 0;
}
