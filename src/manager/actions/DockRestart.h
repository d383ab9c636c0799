// Restarting the user's dock when its settings (or the desktop's) changed with a profile.
//
// The dock is the session's process with a configurable command name: the string
// "DockProcessName" of the machine's preference domain "com.zorvane.Kestrin"
// ("/Library/Preferences/com.zorvane.Kestrin.plist"), "Dock" when it is not set. The session is
// expected to start the dock again when it ends; we only end it and wait for the new one. The
// kernel keeps only the first 15 bytes of a command name, so a longer name is compared by those.
#pragma once

#include <quorbis/profile/QBProfile.h>

#include <sys/types.h>

#include <string>

#include "manager/actions/CompositorWatcher.h"

/// The command name of the dock process.
std::string QBDockProcessName();

/// The pid of the dock of user `uid` (the last one listed, when there are several; processes that
/// have ended are not counted); -1 when the user has none; 0 when the process table cannot be
/// read.
pid_t GetUserDockRunningPID(uid_t uid);

/// When `newProfile` changes the dock or desktop settings of `replaced` (null when nothing was
/// replaced), waits for `watcher`, then ends the dock of every non-root user of the watcher and
/// waits (up to 2 seconds each) for the session to start a new one.
void RestartDockIfNeeded(QBCompositorWatcher* QB_NULLABLE watcher,
                         const QBProfile* QB_NULLABLE newProfile,
                         const QBProfile* QB_NULLABLE replaced);
