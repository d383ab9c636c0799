// Installations the agent has recorded but that have not finished: the record is inserted
// before the plug-ins apply it and marked pending in its user dictionary until they have.
#pragma once

#include <quorbis/foundation/PlistValue.h>

#include "ServerCaller.h"
#include "Store.h"

namespace qb::agentd {

/// True when the record (a profile with its "internalData") is an installation not yet finished.
bool isInstallPending(const plist::Dictionary& profile);

/// True when the process that inserted a record is gone (or unknown, for a record of an earlier
/// agent).
bool installerGone(const std::optional<Installer>& installer);

/// True when the record is pending and nobody will finish it: its installer is gone.
bool isAbandoned(const StoredRecord& record);

/// The same, from the stored bytes, for a record that is passed on without being decoded.
bool isAbandoned(const RawRecord& record);

/// True when the record is pending and `caller` is the very process that inserted it (the same
/// pid and start time), so that it may back out its own installation.
bool isPendingInstallOf(const StoredRecord& record, const Caller& caller);

}  // namespace qb::agentd
