/*
 * Turns the argument list into one command from a fixed table and hands it the arguments that are
 * left. Requests for help are answered first; then the name is looked up, and a match on two words
 * wins over a match on one. A command with a dispatch function receives its arguments unparsed and
 * reads them itself, while for the others they are parsed here against the command's own option
 * table before its run function is called. Usage errors, here and in the commands, go through
 * usageError, which prints to stderr and yields the usage exit status.
 */
#include "Profiles.h"

#include <cstdio>
#include <string>

#include "Commands.h"
#include "common/ExitCodes.h"

namespace qb::profiles {
namespace {

// In the order the program's help lists them.
const Command* const kCommands[] = {&kShowCommand,   &kValidateCommand, &kInstallCommand,
                                    &kRemoveCommand, &kListCommand,     &kStatusCommand,
                                    &kProvisioningCommand,
                                    // Commands of two words.
                                    &kKeychainCommand, &kDirectoryListCommand,
                                    &kFdeEscrowCommand, &kFdeStatusCommand,
                                    &kExtensionsCommand, &kEnrollmentCommand};

constexpr std::string_view kProgramHelpHead =
    "usage: quorbis-profiles COMMAND [OPTIONS]\n"
    "       quorbis-profiles COMMAND --help\n"
    "       quorbis-profiles --help\n"
    "\n"
    "Commands:\n";

constexpr std::string_view kProgramHelpTail =
    "\n"
    "Options common to the commands that reach the agent:\n"
    "  --root DIR      work in the sandbox root DIR instead of the machine (an agent is started\n"
    "                  for it when none answers there, and stopped again afterwards)\n"
    "  --keep-running  leave what was started for the sandbox running\n"
    "  --json          print the result as one line of JSON\n"
    "\n"
    "Exit status: 0 success, 1 failed, 2 usage error, 3 refused (not permitted), 4 not found\n"
    "(no such profile or user), 5 no agent. See the man page, docs/quorbis-profiles.md.\n";

void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

std::string programHelp() {
  std::string text(kProgramHelpHead);
  for (const Command* command : kCommands) {
    // The summaries line up in column 12, counting the two leading spaces: "list" makes 6
    // characters and gets 6 more. A name that fills the column, such as "provisioning" (14 with
    // the indent), gets a single space so that it does not run into its summary.
    std::string line = "  " + std::string(command->name);
    line.append(line.size() < 12 ? 12 - line.size() : 1, ' ');
    text += line + std::string(command->summary) + "\n";
  }
  text += kProgramHelpTail;
  return text;
}

// The match is exact, so a command of two words is found only when the caller joins them with one
// space. Returns null when nothing matches.
const Command* findCommand(std::string_view name) {
  for (const Command* command : kCommands) {
    if (command->name == name) {
      return command;
    }
  }
  return nullptr;
}

}  // namespace

std::string unknownActionText(std::string_view given, std::string_view actions) {
  // A leading dash means an option stands where the action belongs, so the message explains the
  // order instead of calling the option an unknown action.
  if (!given.empty() && given.front() == '-') {
    return "an action comes first (" + std::string(actions) + "), before '" + std::string(given) +
           "'";
  }
  return "unknown action '" + std::string(given) + "' (" + std::string(actions) + ")";
}

// An empty `command` stands for the program itself: both the prefix and the "Try" hint then leave
// the name out.
int usageError(std::string_view command, std::string_view message) {
  std::string text = "quorbis-profiles: ";
  if (!command.empty()) {
    text += std::string(command) + ": ";
  }
  text += std::string(message) + "\n";
  text += "Try 'quorbis-profiles " +
          (command.empty() ? std::string() : std::string(command) + " ") + "--help'.\n";
  write(stderr, text);
  return cli::kExitUsage;
}

int run(std::span<const std::string_view> args) {
  if (args.empty()) {
    // Running without arguments is an error, so the help goes to stderr here; help that was asked
    // for goes to stdout.
    write(stderr, programHelp());
    return cli::kExitUsage;
  }
  const std::string_view first = args.front();
  if (first == "--help" || first == "-h" || first == "help") {
    if (first == "help" && args.size() > 1) {
      const Command* command = findCommand(args[1]);
      if (args.size() > 2) {
        // "help fde status" finds its command only as a pair. When the pair is unknown, whatever
        // the first word alone matched is kept.
        if (const Command* pair = findCommand(std::string(args[1]) + " " + std::string(args[2]))) {
          command = pair;
        }
      }
      if (command == nullptr) {
        return usageError("", "unknown command '" + std::string(args[1]) + "'");
      }
      write(stdout, command->help);
      return cli::kExitOk;
    }
    write(stdout, programHelp());
    return cli::kExitOk;
  }
  const Command* command = findCommand(first);
  std::size_t words = 1;
  // A command of two words ("fde status") is named by the first two arguments.
  if (args.size() > 1) {
    if (const Command* pair = findCommand(std::string(first) + " " + std::string(args[1]))) {
      command = pair;
      words = 2;
    }
  }
  if (command == nullptr) {
    // The first word of commands of two words ("fde" of "fde status"): name the second words.
    std::string seconds;
    for (const Command* each : kCommands) {
      // The length test comes first so that the index and the substr below stay in range. The
      // space test keeps "fd" from matching "fde status".
      if (each->name.size() > first.size() + 1 && each->name.starts_with(first) &&
          each->name[first.size()] == ' ') {
        seconds += std::string(seconds.empty() ? "" : ", ") +
                   std::string(each->name.substr(first.size() + 1));
      }
    }
    if (!seconds.empty() && !first.empty()) {
      return usageError("", "'" + std::string(first) + "' is followed by one of: " + seconds);
    }
    return usageError("", (first.starts_with("-") ? "unknown option '" : "unknown command '") +
                              std::string(first) + "'");
  }
  const std::span<const std::string_view> rest = args.subspan(words);
  // Dispatch comes before the check for help, so such a command has to answer --help itself.
  if (command->dispatch != nullptr) return command->dispatch(rest);
  if (asksForHelp(rest)) {
    write(stdout, command->help);
    return cli::kExitOk;
  }
  std::string error;
  std::optional<ParsedOptions> options = parseOptions(rest, command->options, error);
  if (!options) {
    return usageError(command->name, error);
  }
  return command->run(*options);
}

}  // namespace qb::profiles
