// Variables in payload strings: "${UserShortName}" and its kin stand for facts about the user and
// the machine, filled in where a payload is applied (docs/plug-ins.md).
//
// Only "${" opens a variable, and "$${" stands for a literal "${": any other "$" is text, so
// strings that were never meant to hold variables ("pa$$word") come through unchanged.
#pragma once

#include <quorbis/foundation/Expected.h>
#include <quorbis/foundation/JXError.h>

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qb::tools {

/// The facts variables stand for. Each is asked for only when a variable needs it; none means
/// "not known", which fails the expansion.
struct VariableValues {
  struct User {
    std::string shortName;
    std::string fullName;
    std::string homeDirectory;
    uid_t uid = 0;
    std::string guid;
  };
  std::function<std::optional<User>()> user;
  std::function<std::optional<std::string>()> hostName;
  std::function<std::optional<std::string>()> machineIdentifier;
  std::function<std::optional<std::string>()> serialNumber;
};

/// `text` with its variables replaced. An unknown variable, one whose value is not known, or a
/// "${" without its "}" fails with a "ConfigProfilePluginDomain" -50 error naming it.
Expected<std::string, JXError> expandPayloadVariables(std::string_view text,
                                                      const VariableValues& values);

/// The values of this machine: the user of `userGUID` (the device's pseudo GUID and none mean
/// the process's real user), the host name ("/etc/hostname" under the file-system root, else the
/// kernel's), the machine identifier ("/etc/machine-id" under the root) and the serial number
/// (the firmware's product serial under the root, else the machine identifier).
VariableValues machineVariableValues(std::optional<std::string> userGUID);

}  // namespace qb::tools
