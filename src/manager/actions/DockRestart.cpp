/*
 * Ends a user's dock so that the session brings up a new one with the settings a profile changed.
 * RestartDockIfNeeded first compares the dock and desktop payloads of the new and the replaced
 * profile, then lets the watcher see composition through, and only then looks up and signals one
 * dock per user. The lookup goes through findUserDock, which reads the process table afresh on
 * each call, so the same search finds the old dock and later its successor.
 */
#include "manager/actions/DockRestart.h"

#include <quorbis/foundation/PreferenceFiles.h>

#include <signal.h>

#include <thread>
#include <variant>

#include "foundation/log/Log.h"
#include "platform/base/ProcessContext.h"
#include "platform/proctable/ProcessTable.h"

namespace {

using qb::LogLevel;
using qb::logMessage;
namespace proctable = qb::platform::proctable;

constexpr std::string_view kDefaultDockName = "Dock";

// Makes an empty payload count as a missing one, so the null checks and comparisons below treat
// the two alike.
const qb::plist::Dictionary* nonEmpty(const qb::plist::Dictionary* payload) {
  return payload != nullptr && !payload->empty() ? payload : nullptr;
}

bool samePayload(const qb::plist::Dictionary* a, const qb::plist::Dictionary* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

// The user's dock, or why there is none: -1 none, 0 no process table.
std::variant<proctable::ProcessEntry, pid_t> findUserDock(uid_t uid) {
  // The uid filter keeps another user's dock out of the search. An unreadable table gives 0 rather
  // than -1, so callers can tell "unknown" from "not running".
  auto processes = proctable::processTable().processesOfUser(uid);
  if (!processes) return pid_t{0};
  std::string name = QBDockProcessName();
  // Cut to the table's limit, or a long name would never match: with 15 bytes "KestrinDockSession"
  // is looked for as "KestrinDockSess".
  if (name.size() > proctable::kMaxCommandName) name.resize(proctable::kMaxCommandName);
  const proctable::ProcessEntry* dock = nullptr;
  for (const auto& entry : *processes) {
    if (entry.command == name && entry.state != '\0' && !entry.isZombie()) dock = &entry;
  }
  if (dock == nullptr) return pid_t{-1};
  // Returned as a copy, because `dock` points into the list that is freed on return.
  return *dock;
}

}  // namespace

std::string QBDockProcessName() {
  const auto prefs = ZEVExtensions::dictionaryWithPrefsFromDomain("com.zorvane.Kestrin");
  if (prefs) {
    if (const std::string* name = prefs->getString("DockProcessName"); name && !name->empty()) {
      return *name;
    }
  }
  return std::string(kDefaultDockName);
}

pid_t GetUserDockRunningPID(uid_t uid) {
  const auto dock = findUserDock(uid);
  if (const auto* entry = std::get_if<proctable::ProcessEntry>(&dock)) return entry->pid;
  return std::get<pid_t>(dock);
}

void RestartDockIfNeeded(QBCompositorWatcher* watcher, const QBProfile* newProfile,
                         const QBProfile* replaced) {
  const auto* dockN = nonEmpty(GetFirstPayloadOfType(newProfile, "com.zorvane.dock"));
  const auto* dockO = nonEmpty(GetFirstPayloadOfType(replaced, "com.zorvane.dock"));
  const auto* deskN = nonEmpty(GetFirstPayloadOfType(newProfile, "com.zorvane.desktop"));
  const auto* deskO = nonEmpty(GetFirstPayloadOfType(replaced, "com.zorvane.desktop"));
  if (!dockN && !dockO && !deskN && !deskO) {
    logMessage(LogLevel::Debug, "RestartDock: No Dock or Desktop payload");
    return;
  }
  // A replaced profile without a dock payload counts as a dock change.
  const bool dockChanged = dockO == nullptr || !samePayload(dockN, dockO);
  // Without a desktop payload in the replaced profile the dock is restarted even when its own
  // payload is unchanged.
  if (deskO != nullptr && samePayload(deskN, deskO) && !dockChanged) {
    logMessage(LogLevel::Debug, "RestartDock: Dock and Desktop payload is unchanged");
    return;
  }
  const bool webClip =
      nonEmpty(GetFirstPayloadOfType(newProfile, "com.zorvane.webClip.managed")) != nullptr ||
      nonEmpty(GetFirstPayloadOfType(replaced, "com.zorvane.webClip.managed")) != nullptr;

  // The result is not used: the dock is restarted even when the wait ran out.
  waitForCompositor(watcher);
  // Web clips are written to the dock's settings a little after composition.
  if (webClip)
    qb::platform::ProcessContext::process().clock().sleepFor(std::chrono::milliseconds(350));

  const std::vector<uid_t> uids =
      watcher != nullptr
          ? watcher->getUIDs()
          : std::vector<uid_t>{qb::platform::ProcessContext::process().caller().effectiveUid};
  for (const uid_t uid : uids) {
    // A root process without a watcher has only uid 0 in the list and so restarts nothing.
    if (uid == 0) continue;
    const auto dock = findUserDock(uid);
    const auto* entry = std::get_if<proctable::ProcessEntry>(&dock);
    // Covers both "no dock" and "no process table". Pids below 1 must not be signalled, since
    // kill(2) takes them for process groups.
    if (entry == nullptr || entry->pid < 1) continue;
    if (auto sent = proctable::processTable().signalProcess(*entry, SIGTERM); !sent) {
      logMessage(LogLevel::Failure, "RestartDock: could not end the dock %d of uid %u: %s",
                 static_cast<int>(entry->pid), static_cast<unsigned>(uid),
                 sent.error().message().c_str());
      continue;
    }
    for (int poll = 0; poll < kCompositorWaitPolls; ++poll) {
      std::this_thread::sleep_for(kCompositorWaitSlice);
      // Neither 0 nor -1 ends the wait, and neither does the old pid while the old dock is still
      // shutting down. With old pid 410, the readings 410, -1, 532 stop at the third poll.
      const pid_t now = GetUserDockRunningPID(uid);
      if (now >= 1 && now != entry->pid) break;
    }
  }
}
