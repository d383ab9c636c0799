// Directory records as the public user-record type.
#pragma once

#include <quorbis/manager/QBUserRecord.h>

#include "platform/directory/UserDirectory.h"

namespace qb::manager {

/// The public form of a directory record: every attribute the directory gives it, the account's
/// own included.
QBUserRecord userRecordFrom(const platform::UserRecord& record);

}  // namespace qb::manager
