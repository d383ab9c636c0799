// The store command routine: request dictionaries in, reply dictionaries and a status out, with
// the caller's rights judged before anything is read or changed. The commands and their keys are
// those of agent/StoreProtocol.h.
//
// Rights: the super-user may do everything. Any other caller may read and write the records
// filed under its own user GUID and read the device records; in the provisioning store, whose
// records are the device's, it may only read. A listing of every record gives such a caller the
// records it may read. A refused request changes nothing, gets kStatusNotPermitted and a log line.
#pragma once

#include <quorbis/foundation/PlistValue.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ServerCaller.h"
#include "Store.h"
#include "agent/StoreProtocol.h"

namespace qb::agentd {

/// The largest request dictionary accepted, in bytes.
inline constexpr std::size_t kMaxStoreRequestBytes = 16u << 20;
/// The most dictionaries one deletion may name.
inline constexpr std::size_t kMaxDeleteKeys = 10000;
/// The longest identifier, UUID, user name or GUID accepted, in bytes.
inline constexpr std::size_t kMaxKeyBytes = 4096;

using agent::StoreCommand;
using enum agent::StoreCommand;

struct StoreCommandReply {
  std::int32_t status = 0;
  plist::Dictionary reply;
  /// The reply in binary form, when the command wrote it so (listings); `reply` is then empty.
  std::optional<std::vector<std::uint8_t>> encoded;
};

/// A reply as it travels: the status and the reply dictionary in binary form.
struct StoreWireReply {
  std::int32_t status = 0;
  std::vector<std::uint8_t> reply;
};

/// Runs one command on the store of `selector`.
StoreCommandReply runStoreCommand(Stores& stores, const Caller& caller, std::int32_t command,
                                  std::int32_t selector, const plist::Dictionary& request);

/// As above, from the request's bytes: a property list of any form holding a dictionary; no bytes
/// stand for the empty dictionary. Bytes that are too many or do not hold a dictionary get
/// kStatusBadRequest before anything else is looked at.
StoreCommandReply runStoreCommand(Stores& stores, const Caller& caller, std::int32_t command,
                                  std::int32_t selector, std::span<const std::uint8_t> request);

/// As above, with the reply in binary form: what the store command routine sends. A listing's
/// records are copied into it as they are stored, without being decoded, wherever they go out
/// unchanged. Nothing when the reply cannot be written.
std::optional<StoreWireReply> runStoreCommandForWire(Stores& stores, const Caller& caller,
                                                     std::int32_t command, std::int32_t selector,
                                                     std::span<const std::uint8_t> request);

}  // namespace qb::agentd
