// extensions check IDENTIFIER: whether the installed app extension IDENTIFIER may be used, by the
// device's and the user's extension rules and the user's parental controls, and what decided it.
#include <quorbis/manager/QBUserRecord.h>
#include <quorbis/settings/ZEVPellixManagement.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "Commands.h"
#include "Json.h"
#include "Outcome.h"
#include "RootOption.h"
#include "common/ExitCodes.h"

namespace qb::profiles {
namespace {

// The flag in each entry tells whether the option takes a value: --user and --root are read with
// value(), --json only with has().
constexpr OptionSpec kExtensionsOptions[] = {{"--user", true}, {"--json", false}, {"--root", true}};

constexpr std::string_view kExtensionsHelp =
    "usage: quorbis-profiles extensions check IDENTIFIER [--user NAME] [--json] [--root DIR]\n"
    "\n"
    "Tells whether the app extension IDENTIFIER may be used by the user NAME (else the user\n"
    "running the command), by the extension rules installed for the device and that user and by\n"
    "the user's parental controls, and names what decided: the payload whose rule denies it, or\n"
    "that nothing does. The extension's point comes from the extensions installed on the root.\n"
    "\n"
    "  --user NAME  judge for this user\n"
    "  --json       print one JSON object\n"
    "  --root DIR   judge on the sandbox root DIR\n"
    "\n"
    "Exit status: 0 allowed, 1 denied, 2 usage error, 4 no such user.\n";

// The length is passed explicitly, so the text is written by its size and not up to a first null
// character.
void write(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

// Keeps an absent key apart from an empty text: absent gives nullopt, which JsonObject prints as
// null, while an empty text prints as an empty string.
std::optional<std::string> stringOf(const plist::Dictionary& d, std::string_view key) {
  const std::string* text = d.getString(key);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Gets the raw arguments rather than parsed options, because a subcommand and an identifier stand
// before the options. It therefore handles help, positions and option parsing itself, in that
// order, so help is given even when the rest would be a usage error.
int runExtensions(std::span<const std::string_view> args) {
  constexpr std::string_view kCommand = "extensions";
  if (asksForHelp(args)) {
    writeText(stdout, kExtensionsHelp);
    return cli::kExitOk;
  }
  if (args.empty() || args.front() != "check") {
    return usageError(kCommand, "expected 'check IDENTIFIER'");
  }
  // The size is tested first so that args[1] exists. A leading dash is taken for an option put
  // where the identifier belongs: "check --json" is refused instead of judging an extension called
  // "--json".
  if (args.size() < 2 || args[1].empty() || args[1].starts_with("-")) {
    return usageError(kCommand, "check needs an extension identifier");
  }
  const std::string identifier(args[1]);
  std::string error;
  // Parsing starts after "check" and the identifier, so options are accepted only behind them.
  std::optional<ParsedOptions> options = parseOptions(args.subspan(2), kExtensionsOptions, error);
  if (!options) return usageError(kCommand, error);
  if (std::optional<int> status = applyRootOption(kCommand, *options)) return *status;

  // Without --user the real user ID of the process is judged. userName then stays empty, which
  // makes the text output show the number instead of a name.
  uid_t uid = ::getuid();
  std::string userName;
  if (const std::string* name = options->value("--user")) {
    std::optional<QBUserRecord> user = QBUserRecord::recordWithName(*name);
    if (!user) {
      write(stderr, "quorbis-profiles: extensions: no user '" + *name + "'\n");
      return cli::kExitNotFound;
    }
    uid = user->uid();
    userName = *name;
  }
  const plist::Dictionary answer = ZEVPellixManagement::checkUseOfPlugIn(identifier, uid);
  // Denied is the default. The answer must carry a Reason text and an Allowed entry that is a
  // boolean and true; {"Allowed": true} without a Reason still counts as denied.
  const bool allowed = answer.getString("Reason") != nullptr && answer.find("Allowed") &&
                       answer.find("Allowed")->asBoolean() && *answer.find("Allowed")->asBoolean();
  const std::optional<std::string> reason = stringOf(answer, "Reason");
  const std::optional<std::string> payload = stringOf(answer, "PayloadUUID");
  const std::optional<std::string> point = stringOf(answer, "ExtensionPoint");
  std::string out;
  if (options->has("--json")) {
    {
      // The object writes its closing brace when this scope ends, so the scope must end before the
      // newline is added and the text is written.
      JsonObject top(out);
      top.string("identifier", identifier);
      top.boolean("allowed", allowed);
      top.string("extensionPoint", point);
      top.string("reason", reason);
      top.string("payloadUUID", payload);
      top.string("payloadType", stringOf(answer, "PayloadType"));
      top.integer("uid", static_cast<long long>(uid));
    }
    out += '\n';
  } else {
    // With a payload this gives "ID: denied (REASON, by payload UUID)"; without one the part after
    // the reason is dropped.
    out = identifier + ": " + (allowed ? "allowed" : "denied") + " (" + reason.value_or("") +
          (payload ? ", by payload " + *payload : std::string()) + ")\n";
    if (point) out += "  extension point: " + *point + "\n";
    out += "  user: " + (userName.empty() ? std::to_string(uid) : userName) + "\n";
  }
  write(stdout, out);
  return allowed ? cli::kExitOk : cli::kExitFailure;
}

}  // namespace

// The handler sits in the last slot, the one for raw arguments; the slot before it, for a handler
// of parsed options, is null.
const Command kExtensionsCommand = {
    "extensions", "check whether an app extension may be used", kExtensionsHelp,
    kExtensionsOptions, nullptr, runExtensions};

}  // namespace qb::profiles
