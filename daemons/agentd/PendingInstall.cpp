#include "PendingInstall.h"

#include "ServerIdentity.h"
#include "agent/StoreProtocol.h"

namespace qb::agentd {

bool isInstallPending(const plist::Dictionary& profile) {
  const plist::Dictionary* internal = profile.getDictionary(agent::store_keys::kInternalData);
  const plist::Value* pending =
      internal != nullptr ? internal->find(agent::store_keys::kInstallPending) : nullptr;
  return pending != nullptr && pending->isNumber() && pending->numberOr(0) == 1;
}

bool isAbandoned(const StoredRecord& record) {
  if (!isInstallPending(record.profile)) return false;
  if (!record.installer) return true;
  const std::optional<std::uint64_t> start =
      processStartTime(static_cast<pid_t>(record.installer->pid));
  return !start || *start != record.installer->startTime;
}

bool isPendingInstallOf(const StoredRecord& record, const Caller& caller) {
  if (!isInstallPending(record.profile) || !record.installer) return false;
  // A start time that could not be read when the caller connected tells no process apart.
  return caller.pid > 0 && caller.startTime != 0 && record.installer->pid == caller.pid &&
         record.installer->startTime == caller.startTime;
}

}  // namespace qb::agentd
