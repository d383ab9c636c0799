/*
 * Replaces variables in a string in one pass from left to right, asking for each fact through a
 * function only when a variable needs it. The expansion knows nothing about where facts come from;
 * a second function supplies a set that reads the local directory, files and kernel. Whatever
 * can't be resolved fails the whole expansion, so no partly filled string gets out.
 */
#include "host/PayloadVariables.h"

#include <quorbis/foundation/JXErrorCodes.h>
#include <quorbis/profile/QBProfile.h>

#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>

#include "platform/base/FileSystemRoot.h"
#include "platform/directory/UserDirectory.h"

namespace qb::tools {
namespace {

constexpr std::int64_t kBadArgument = -50;
// Limits how much of a name is quoted in an error message; longer names are not refused for their
// length.
constexpr std::size_t kMaxVariableName = 64;

JXError variableError(const std::string& what) {
  return JXError::JXErrorWithDomain(kConfigProfilePluginDomain, kBadArgument,
                                    "Payload variable " + what, std::nullopt);
}

// The first line of a small file under the root, trimmed; none when missing or empty.
std::optional<std::string> firstLineOf(std::string_view systemPath) {
  std::ifstream in(platform::underRoot(systemPath));
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  const auto first = line.find_first_not_of(" \t\r");
  const auto last = line.find_last_not_of(" \t\r");
  // A line of blanks only counts as no value. Otherwise the span from first to last is kept: for "
  // mac1 \r" these are 2 and 5, so four characters remain.
  if (first == std::string::npos) return std::nullopt;
  return line.substr(first, last - first + 1);
}

// Two layers can be empty: the lookup itself may have failed, or it worked and found nobody. Both
// become "no user" here.
std::optional<VariableValues::User> userFrom(const platform::UserDirectory::UserLookup& lookup) {
  if (!lookup || !*lookup) return std::nullopt;
  const platform::UserRecord& record = **lookup;
  return VariableValues::User{record.shortName, record.realName, record.homeDirectory, record.uid,
                              record.generatedUID};
}

}  // namespace

Expected<std::string, JXError> expandPayloadVariables(std::string_view text,
                                                      const VariableValues& values) {
  std::string out;
  out.reserve(text.size());
  // The outer optional says whether the lookup was made, the inner one whether it found a user. A
  // search that found nobody is therefore remembered too and not repeated.
  std::optional<std::optional<VariableValues::User>> user;  // looked up once, when first needed
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t dollar = text.find('$', i);
    if (dollar == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, dollar - i));
    // This must come before the single "$" case below. There the first "$" would be copied alone,
    // and the "${" after it would then open a variable. As it stands, "$${HostName}" yields the
    // text "${HostName}".
    if (text.substr(dollar, 3) == "$${") {
      out.append("${");
      i = dollar + 3;
      continue;
    }
    if (text.substr(dollar, 2) != "${") {
      out.push_back('$');
      i = dollar + 1;
      continue;
    }
    // The first "}" closes the variable, so names can't nest. In "id=${UserID}!" the dollar is at
    // 3 and the brace at 11, giving a name of 11 - 3 - 2 = 6 characters from position 5.
    const std::size_t close = text.find('}', dollar + 2);
    if (close == std::string_view::npos) return Unexpected(variableError("is not closed"));
    const std::string_view name = text.substr(dollar + 2, close - dollar - 2);
    const std::string shown = "\"" + std::string(name.substr(0, kMaxVariableName)) + "\"";

    std::optional<std::string> value;
    bool known = true;
    auto needUser = [&]() -> const std::optional<VariableValues::User>& {
      if (!user) user = values.user ? values.user() : std::nullopt;
      return *user;
    };
    if (name == "UserShortName" || name == "UserFullName" || name == "UserHomeDirectory" ||
        name == "UserID" || name == "UserGUID") {
      // Without a user `value` stays empty, and the variable is reported as having no value, not
      // as unknown. An empty string in the record does count as a value and expands to nothing.
      if (const auto& u = needUser()) {
        if (name == "UserShortName") value = u->shortName;
        if (name == "UserFullName") value = u->fullName;
        if (name == "UserHomeDirectory") value = u->homeDirectory;
        if (name == "UserID") value = std::to_string(u->uid);
        if (name == "UserGUID") value = u->guid;
      }
    } else if (name == "HostName") {
      value = values.hostName ? values.hostName() : std::nullopt;
    } else if (name == "MachineID") {
      value = values.machineIdentifier ? values.machineIdentifier() : std::nullopt;
    } else if (name == "SerialNumber") {
      value = values.serialNumber ? values.serialNumber() : std::nullopt;
    } else {
      known = false;
    }
    if (!known) return Unexpected(variableError(shown + " is unknown"));
    if (!value) return Unexpected(variableError(shown + " has no value here"));
    out.append(*value);
    // Scanning resumes behind the closing brace and the inserted value is never scanned, so a "${"
    // inside a user's name stays plain text.
    i = close + 1;
  }
  return out;
}

// Only builds the functions; no file or directory is read until an expansion calls one. The GUID
// is moved into the closure, so the result does not depend on the caller's string.
VariableValues machineVariableValues(std::optional<std::string> userGUID) {
  VariableValues values;
  values.user = [guid = std::move(userGUID)]() -> std::optional<VariableValues::User> {
    platform::UserDirectory& directory = platform::userDirectory();
    if (guid && !guid->empty() && *guid != kQBComputerLevel) {
      return userFrom(directory.userWithGeneratedUID(*guid, platform::DirectoryScope::Search));
    }
    return userFrom(directory.userWithUID(::getuid(), platform::DirectoryScope::Search));
  };
  values.hostName = []() -> std::optional<std::string> {
    if (auto configured = firstLineOf("/etc/hostname")) return configured;
    // The array starts zeroed and the call is told one byte less than its size, so a terminating
    // null remains even if a long name is cut off.
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return std::nullopt;
    return std::string(name.data());
  };
  values.machineIdentifier = []() { return firstLineOf("/etc/machine-id"); };
  values.serialNumber = []() -> std::optional<std::string> {
    if (auto serial = firstLineOf("/sys/class/dmi/id/product_serial")) return serial;
    return firstLineOf("/etc/machine-id");
  };
  return values;
}

}  // namespace qb::tools
