// The sending of one request and the stubs of the protocol's routines, one per routine.
#include "agent/AgentRoutines.h"

namespace {

using qb::agent::Argument;
using qb::agent::ReplyValues;
using Buffers = std::span<const std::span<const std::uint8_t>>;

// The id must be one the protocol has: routineLayout gives null for others and the result is
// dereferenced unchecked. The stubs pass only Routine constants.
const qb::agent::RoutineLayout& layout(std::int32_t id) { return *qb::agent::routineLayout(id); }

// Shared path of the stubs below. The span borrows the braced argument list, which lives until the
// stub's full call expression ends, long enough because callRoutine encodes the arguments before
// it returns.
std::int32_t call(std::uint32_t port, std::int32_t id, Buffers buffers,
                  std::initializer_list<Argument> arguments, ReplyValues* out) {
  return qb::agent::callRoutine(port, layout(id), buffers,
                                std::span<const Argument>(arguments.begin(), arguments.size()),
                                out);
}

}  // namespace

namespace qb::agent {

// Encodes, sends and, unless the routine is one-way, waits for the reply and validates it. The
// result can come from three places: encoding, transport or parseReply. `out` is filled only when
// parseReply returns 0.
std::int32_t callRoutine(std::uint32_t port, const RoutineLayout& routine,
                         std::span<const std::span<const std::uint8_t>> buffers,
                         std::span<const Argument> arguments, ReplyValues* out) {
  // Arguments that do not fit the routine's fields stop here, before anything is sent. `body` has
  // to outlive the exchange because the message refers to its bytes instead of owning them.
  std::optional<std::vector<std::uint8_t>> body = encodeRequestBody(routine, buffers, arguments);
  if (!body) {
    return platform::channel::kSendInvalidData;
  }
  platform::channel::OutgoingMessage message;
  message.id = routine.id;
  // Taken from the routine's layout, not from the size of `buffers`, so the message has the form
  // the agent expects for this id.
  message.carriesBuffers = routine.requestBuffers > 0;
  message.buffers = buffers;
  message.body = *body;
  // A one-way routine never answers, so waiting for a reply would block on nothing; the status of
  // sending is the whole result and `out` stays untouched.
  if (routine.replyForm == ReplyForm::None) {
    return platform::channel::sendOneWay(port, message);
  }
  platform::channel::ReceiveResult received = platform::channel::exchange(port, message);
  // A transport failure leaves no packet worth parsing, so its status goes straight to the caller.
  if (received.status != 0) {
    return received.status;
  }
  return parseReply(routine, std::move(received.packet), out);
}

}  // namespace qb::agent

// Passes no place for reply values, so the return value is all the caller learns.
std::int32_t zevUsr_updateprofilesflagfile(std::uint32_t port) {
  return call(port, qb::agent::kRoutineUpdateProfilesFlagFile, {}, {}, nullptr);
}

// Two results come back: the return value tells whether the exchange worked, and `*status` is the
// value the agent sent. A return of 0 with `*status` 5 means a good reply that carried 5. On a
// non-zero return neither output is written, so callers must check it first.
std::int32_t zevUsr_persistentstorecmd(std::uint32_t port, std::span<const std::uint8_t> request,
                                       std::int32_t command, std::int32_t selector,
                                       qb::agent::ReplyBuffer* reply, std::int32_t* status) {
  const std::span<const std::uint8_t> buffers[] = {request};
  ReplyValues values;
  const std::int32_t result =
      call(port, qb::agent::kRoutinePersistentStoreCmd, buffers, {command, selector}, &values);
  if (result == 0) {
    // Indexing is sound only after a result of 0, since parseReply has by then checked the
    // descriptor count. The buffer is moved out, and a null `reply` just drops it with `values`.
    if (reply != nullptr) {
      *reply = std::move(values.buffers[0]);
    }
    if (status != nullptr) {
      *status = values.values[0];
    }
  }
  return result;
}

// The braces fix the wire order of the three strings; swapping two would still encode, because all
// are string fields, but the agent would read them in the wrong places.
std::int32_t zevUsr_updatemanagedloginwindowdict(std::uint32_t port,
                                                 std::span<const std::uint8_t> settings,
                                                 std::string_view key, std::string_view second,
                                                 std::string_view third, std::int32_t* status) {
  const std::span<const std::uint8_t> buffers[] = {settings};
  ReplyValues values;
  const std::int32_t result = call(port, qb::agent::kRoutineUpdateManagedLoginwindowDict, buffers,
                                   {key, second, third}, &values);
  if (result == 0 && status != nullptr) {
    *status = values.values[0];
  }
  return result;
}

// The reply carries two values whose positions matter: the first is the answer, the second the
// status. Either output may be null.
std::int32_t zevUsr_haskyprofiles(std::uint32_t port, std::string_view userName,
                                  std::int32_t* hasProfiles, std::int32_t* status) {
  ReplyValues values;
  const std::int32_t result = call(port, qb::agent::kRoutineHasKYProfiles, {}, {userName}, &values);
  if (result == 0) {
    if (hasProfiles != nullptr) {
      *hasProfiles = values.values[0];
    }
    if (status != nullptr) {
      *status = values.values[1];
    }
  }
  return result;
}

// The profiles arrive as a reply buffer and the status as the value after it; both are left alone
// unless the result is 0.
std::int32_t zevUsr_getkyprofiles(std::uint32_t port, std::string_view userName,
                                  qb::agent::ReplyBuffer* profiles, std::int32_t* status) {
  ReplyValues values;
  const std::int32_t result = call(port, qb::agent::kRoutineGetKYProfiles, {}, {userName}, &values);
  if (result == 0) {
    if (profiles != nullptr) {
      *profiles = std::move(values.buffers[0]);
    }
    if (status != nullptr) {
      *status = values.values[0];
    }
  }
  return result;
}

// All four strings travel inline, so each is cut at its first NUL and to 1023 bytes: a value of
// 2000 bytes reaches the agent as its first 1023.
std::int32_t zevUsr_setpasscodepolicy(std::uint32_t port, std::string_view policyKey,
                                      std::string_view policyValue, std::string_view user,
                                      std::string_view payloadIdentifier, std::int32_t* status) {
  ReplyValues values;
  const std::int32_t result = call(port, qb::agent::kRoutineSetPasscodePolicy, {},
                                   {policyKey, policyValue, user, payloadIdentifier}, &values);
  if (result == 0 && status != nullptr) {
    *status = values.values[0];
  }
  return result;
}

// Both directions carry two buffers matched purely by position: configuration then authorization
// going out, result data then archived error coming back. A return of 0 says only that the reply
// was well formed, so `status` and `archivedError` still need checking.
std::int32_t zevUsr_cloudconfiguration(std::uint32_t port,
                                       std::span<const std::uint8_t> configuration,
                                       std::span<const std::uint8_t> authorization,
                                       qb::agent::ReplyBuffer* resultData,
                                       qb::agent::ReplyBuffer* archivedError,
                                       std::int32_t* status) {
  const std::span<const std::uint8_t> buffers[] = {configuration, authorization};
  ReplyValues values;
  const std::int32_t result =
      call(port, qb::agent::kRoutineCloudConfiguration, buffers, {}, &values);
  if (result == 0) {
    if (resultData != nullptr) {
      *resultData = std::move(values.buffers[0]);
    }
    if (archivedError != nullptr) {
      *archivedError = std::move(values.buffers[1]);
    }
    if (status != nullptr) {
      *status = values.values[0];
    }
  }
  return result;
}

// Without arguments or outputs, the return value alone carries the answer.
std::int32_t zevUsr_cloudconfigneedsenroll(std::uint32_t port) {
  return call(port, qb::agent::kRoutineCloudConfigNeedsEnroll, {}, {}, nullptr);
}

std::int32_t zevUsr_cloudconfigskipenroll(std::uint32_t port, std::int32_t* status) {
  ReplyValues values;
  const std::int32_t result = call(port, qb::agent::kRoutineCloudConfigSkipEnroll, {}, {}, &values);
  if (result == 0 && status != nullptr) {
    *status = values.values[0];
  }
  return result;
}

// The record travels as a buffer, outside the 1024-byte string limit that applies to the file
// name.
std::int32_t zevUsr_cachecldoudrecordinfo(std::uint32_t port, std::span<const std::uint8_t> record,
                                          std::string_view fileName, std::int32_t* status) {
  const std::span<const std::uint8_t> buffers[] = {record};
  ReplyValues values;
  const std::int32_t result =
      call(port, qb::agent::kRoutineCacheCloudRecordInfo, buffers, {fileName}, &values);
  if (result == 0 && status != nullptr) {
    *status = values.values[0];
  }
  return result;
}

// The argument types choose the wire fields: integer, string, string, integer, in that order. No
// values are collected from a reply, so the return value is the only result.
std::int32_t zevUsr_recompositeprofilewithinfo(std::uint32_t port,
                                               std::span<const std::uint8_t> authorization,
                                               std::span<const std::uint8_t> information,
                                               std::int32_t userId, std::string_view userName,
                                               std::string_view profileUUID,
                                               std::int32_t installAtLogin) {
  const std::span<const std::uint8_t> buffers[] = {authorization, information};
  return call(port, qb::agent::kRoutineRecompositeProfileWithInfo, buffers,
              {userId, userName, profileUUID, installAtLogin}, nullptr);
}

// The agent's value lands in `*status` only after a result of 0; a caller passing null still gets
// the return value.
std::int32_t zevUsr_cloudconfigsetflag(std::uint32_t port, std::string_view flagFilePath,
                                       std::int32_t* status) {
  ReplyValues values;
  const std::int32_t result =
      call(port, qb::agent::kRoutineCloudConfigSetFlag, {}, {flagFilePath}, &values);
  if (result == 0 && status != nullptr) {
    *status = values.values[0];
  }
  return result;
}

// Same exchange as zevUsr_cloudconfigsetflag under a different routine id, with the same rules for
// `status`.
std::int32_t zevUsr_cloudconfigclearflag(std::uint32_t port, std::string_view flagFilePath,
                                         std::int32_t* status) {
  ReplyValues values;
  const std::int32_t result =
      call(port, qb::agent::kRoutineCloudConfigClearFlag, {}, {flagFilePath}, &values);
  if (result == 0 && status != nullptr) {
    *status = values.values[0];
  }
  return result;
}
