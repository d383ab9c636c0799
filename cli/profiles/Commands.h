// The subcommands of quorbis-profiles. Each one is a row of the table in Profiles.cpp: its name,
// a one-line summary for the program's help, its own help text and options, and its body.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "CommandLine.h"

namespace qb::profiles {

struct Command {
  std::string_view name;
  std::string_view summary;
  /// The full text of "quorbis-profiles NAME --help".
  std::string_view help;
  std::span<const OptionSpec> options;
  /// Runs with options already parsed against `options`; returns the exit status.
  int (*run)(const ParsedOptions& options);
  /// For a command with actions of its own ("provisioning install ..."): takes the arguments after
  /// the command's name, unparsed, in place of `run`.
  int (*dispatch)(std::span<const std::string_view> args) = nullptr;
};

extern const Command kShowCommand;
extern const Command kValidateCommand;
extern const Command kInstallCommand;
extern const Command kRemoveCommand;
extern const Command kListCommand;
extern const Command kStatusCommand;
extern const Command kProvisioningCommand;
extern const Command kKeychainCommand;
// Directory-stored profiles and recovery-key escrow.
extern const Command kDirectoryListCommand;
extern const Command kFdeEscrowCommand;
extern const Command kFdeStatusCommand;
extern const Command kExtensionsCommand;
extern const Command kEnrollmentCommand;

/// Reports a usage error of `command` on standard error (the message, then where to get help)
/// and returns the usage exit status.
int usageError(std::string_view command, std::string_view message);

/// The usage message for a first argument that names none of a command's actions (`actions`
/// lists them): an option there means the action was left out, as in "enrollment --json".
std::string unknownActionText(std::string_view given, std::string_view actions);

}  // namespace qb::profiles
