// The provisioning code's log lines: the system log's "ProvisioningProfiles" category, alone.
#pragma once

#include "foundation/log/Log.h"

#define QB_PROVISIONING_LOG(level, ...) \
  ::qb::logMessageIn(::qb::LogCategory::ProvisioningProfiles, ::qb::LogLevel::level, __VA_ARGS__)

// The system log's types as the provisioning lines name them: error, default and debug.
#define QB_PROVISIONING_ERROR(...) QB_PROVISIONING_LOG(SystemError, __VA_ARGS__)
#define QB_PROVISIONING_DEFAULT(...) QB_PROVISIONING_LOG(Error, __VA_ARGS__)
#define QB_PROVISIONING_DEBUG(...) QB_PROVISIONING_LOG(Debug, __VA_ARGS__)
