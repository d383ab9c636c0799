/*
 * Tells whether a recorded installation is unfinished and whether the process that inserted it
 * still runs. The pending mark is the number 1 stored with the record, and a process is identified
 * by pid and start time together, because the system reuses pids.
 */
#include "PendingInstall.h"

#include "ServerIdentity.h"
#include "agent/StoreProtocol.h"
#include "platform/plist/BinarySplice.h"

namespace qb::agentd {

bool isInstallPending(const plist::Dictionary& profile) {
  const plist::Dictionary* internal = profile.getDictionary(agent::store_keys::kInternalData);
  const plist::Value* pending =
      internal != nullptr ? internal->find(agent::store_keys::kInstallPending) : nullptr;
  return pending != nullptr && pending->isNumber() && pending->numberOr(0) == 1;
}

bool installerGone(const std::optional<Installer>& installer) {
  if (!installer) return true;
  const std::optional<std::uint64_t> start = processStartTime(static_cast<pid_t>(installer->pid));
  // When pid 500 was recorded with another start time than the one running now, the number belongs
  // to a new process.
  return !start || *start != installer->startTime;
}

bool isAbandoned(const StoredRecord& record) {
  return isInstallPending(record.profile) && installerGone(record.installer);
}

// With separate user data the mark sits at its top level; without it, the path leads through the
// internal data inside the profile.
bool isAbandoned(const RawRecord& record) {
  static constexpr std::string_view kInUserData[] = {agent::store_keys::kInstallPending};
  static constexpr std::string_view kInRecord[] = {agent::store_keys::kInternalData,
                                                   agent::store_keys::kInstallPending};
  const std::optional<double> pending = record.userData
                                            ? plist::binaryNumberAt(*record.userData, kInUserData)
                                            : plist::binaryNumberAt(record.profile, kInRecord);
  return pending && *pending == 1 && installerGone(record.installer);
}

bool isPendingInstallOf(const StoredRecord& record, const Caller& caller) {
  if (!isInstallPending(record.profile) || !record.installer) return false;
  // A start time that could not be read when the caller connected tells no process apart.
  return caller.pid > 0 && caller.startTime != 0 && record.installer->pid == caller.pid &&
         record.installer->startTime == caller.startTime;
}

}  // namespace qb::agentd
