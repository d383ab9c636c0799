/*
 * Implements the command line: it picks a command, parses its operands and runs it on the named
 * files, turning the outcome into an exit status. Each command gets its values through load(), and
 * conversion passes them on to encode() before anything is written. Failures travel back as an
 * empty optional plus a reason string, which the command prints after the file's display name.
 * Usage errors are found before any file is read, while a failure on one file lets the remaining
 * ones proceed and only changes the final status.
 */
#include "Plutil.h"

#include <quorbis/foundation/PlistCodec.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "JsonWriter.h"
#include "TreePrinter.h"
#include "common/ExitCodes.h"
#include "common/Files.h"

namespace qb::plutil {
namespace {

constexpr std::string_view kUsage =
    "usage: quorbis-plutil lint FILE...\n"
    "       quorbis-plutil print FILE\n"
    "       quorbis-plutil convert --to xml|binary|json [-o OUT] FILE...\n"
    "       quorbis-plutil --help\n"
    "\n"
    "Commands:\n"
    "  lint     check that each FILE is a property list (XML, binary or the old text form);\n"
    "           prints \"FILE: OK\" or \"FILE: <reason>\"\n"
    "  print    print FILE as a readable tree\n"
    "  convert  rewrite each FILE in the form given by --to, in place and atomically, or to OUT\n"
    "           (-o OUT, --output OUT); \"-o -\" writes to standard output; JSON refuses data,\n"
    "           dates, UIDs, NaN and infinities\n"
    "\n"
    "FILE \"-\" is standard input (converted to standard output unless -o says otherwise);\n"
    "\"--\" ends the options, so that the names after it are FILEs even when they start with '-'.\n"
    "\n"
    "Exit status: 0 success, 1 any failure, 2 a usage error.\n";

enum class Target { Xml, Binary, Json };

// Writes by length, so a '%' or a NUL byte inside a file name or reason is passed on as it stands.
void say(std::FILE* stream, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
}

// Returns the usage status so that callers can report and leave in one statement. The precision
// arguments are needed because a string_view need not end in a NUL.
int usageError(std::string_view what) {
  std::fprintf(stderr, "quorbis-plutil: %.*s\n%.*s", static_cast<int>(what.size()), what.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  return cli::kExitUsage;
}

// The value in `path`, or nothing with `reason` set.
std::optional<plist::Value> load(std::string_view path, std::string& reason) {
  std::string error;
  std::shared_ptr<const cli::Bytes> bytes = cli::readInput(path, error);
  if (!bytes) {
    reason = "cannot read: " + error;
    return std::nullopt;
  }
  plist::ReadResult value = plist::read(bytes);
  if (!value) {
    reason = value.error().description();
    return std::nullopt;
  }
  return std::move(*value);
}

// Verdicts, bad ones included, go to standard output because they are the result of this command.
// One bad file makes the status a failure, yet the files after it are still checked.
int lint(std::span<const std::string_view> files) {
  int status = cli::kExitOk;
  for (const std::string_view file : files) {
    std::string reason;
    const bool ok = load(file, reason).has_value();
    say(stdout, cli::displayName(file) + ": " + (ok ? std::string("OK") : reason));
    if (!ok) {
      status = cli::kExitFailure;
    }
  }
  return status;
}

int print(std::string_view file) {
  std::string reason;
  std::optional<plist::Value> value = load(file, reason);
  if (!value) {
    say(stderr, cli::displayName(file) + ": " + reason);
    return cli::kExitFailure;
  }
  const std::string text = printTree(*value);
  std::string error;
  // The tree is handed over as raw bytes through the same output routine that conversions use, so
  // a failed write is reported and reflected in the exit status.
  if (!cli::writeOutput("-", {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                        error)) {
    say(stderr, "<stdout>: cannot write: " + error);
    return cli::kExitFailure;
  }
  return cli::kExitOk;
}

// The bytes of `value` in `target`, or nothing with `reason` set.
std::optional<cli::Bytes> encode(const plist::Value& value, Target target, std::string& reason) {
  switch (target) {
    case Target::Xml:
    case Target::Binary: {
      // Both property-list writers return the same result type, which lets the two forms share the
      // error handling; only the call and the word in the message differ.
      plist::WriteResult out =
          target == Target::Xml ? plist::writeXml(value) : plist::writeBinary(value);
      if (!out) {
        reason = std::string("cannot write ") + (target == Target::Xml ? "XML" : "binary") + ": " +
                 out.error().description();
        return std::nullopt;
      }
      return std::move(*out);
    }
    case Target::Json: {
      Expected<std::string, JsonError> out = writeJson(value);
      if (!out) {
        reason = "cannot convert to JSON: " + out.error().description();
        return std::nullopt;
      }
      return cli::Bytes(out->begin(), out->end());
    }
  }
  return std::nullopt;
}

// Converts one file completely in memory before writing. Since `output` may be the very file that
// was read, nothing is written unless both reading and encoding have succeeded.
bool convertOne(std::string_view file, Target target, std::string_view output) {
  std::string reason;
  std::optional<plist::Value> value = load(file, reason);
  std::optional<cli::Bytes> bytes;
  if (value) {
    bytes = encode(*value, target, reason);
  }
  // One test covers both earlier steps: if load() failed, encode() was never called and `bytes` is
  // still empty. `reason` comes from whichever step failed.
  if (!bytes) {
    say(stderr, cli::displayName(file) + ": " + reason);
    return false;
  }
  std::string error;
  if (!cli::writeOutput(output, *bytes, error)) {
    say(stderr, (output == "-" ? std::string("<stdout>") : std::string(output)) +
                    ": cannot write: " + error);
    return false;
  }
  return true;
}

// Knows only the names `--to` accepts. The spellings "xml1" and "binary1" are matched in
// runEarlierSpelling, so `--to xml1` is refused.
std::optional<Target> targetNamed(std::string_view name) {
  if (name == "xml") {
    return Target::Xml;
  }
  if (name == "binary") {
    return Target::Binary;
  }
  if (name == "json") {
    return Target::Json;
  }
  return std::nullopt;
}

bool asksForHelp(std::string_view arg) { return arg == "--help" || arg == "-h"; }

int help() {
  std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
  return cli::kExitOk;
}

// The FILE operands of `lint` and `print`: every argument, except that "--help" asks for help
// and any other option is refused, until "--" ends the options. Nothing when the program is done
// (help shown or usage refused), with its status in `status`.
std::optional<std::vector<std::string_view>> fileOperands(std::span<const std::string_view> args,
                                                          int& status) {
  std::vector<std::string_view> files;
  bool optionsDone = false;
  for (const std::string_view arg : args) {
    // Only the first "--" is dropped. Once `optionsDone` is set, a second "--" falls through to
    // the last branch and becomes a file name.
    if (!optionsDone && arg == "--") {
      optionsDone = true;
    } else if (!optionsDone && asksForHelp(arg)) {
      status = help();
      return std::nullopt;
    } else if (!optionsDone && arg.size() > 1 && arg[0] == '-') {
      // The length test in the condition lets a lone "-" through as a FILE, since it stands for
      // standard input.
      status = usageError("unknown option \"" + std::string(arg) + "\"");
      return std::nullopt;
    } else {
      files.push_back(arg);
    }
  }
  return files;
}

// `convert`'s options and FILEs. `target` is the form when the command line has already named it.
int convert(std::span<const std::string_view> args, std::optional<Target> target) {
  std::optional<std::string_view> output;
  std::vector<std::string_view> files;
  bool optionsDone = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // An option's value, given as the next argument or after '=' in the same one.
    auto value = [&](std::string_view option) -> std::optional<std::string_view> {
      // For "--to=json" and the option "--to", the character at index 4 is '=' and the result is
      // "json". "--to=" gives an empty value, which is different from no value at all.
      if (arg.size() > option.size() && arg.starts_with(option) && arg[option.size()] == '=') {
        return arg.substr(option.size() + 1);
      }
      if (arg == option && i + 1 < args.size()) {
        // `i` is captured by reference, so this also makes the loop skip the value. The next
        // argument is taken whatever it looks like, which is what makes `-o -` work. Call this at
        // most once per option, or a second argument is swallowed.
        return args[++i];
      }
      return std::nullopt;
    };
    const bool isTo = arg == "--to" || arg.starts_with("--to=");
    const bool isOutput = arg == "-o" || arg == "--output" || arg.starts_with("--output=");
    // Tested before everything else, so that after "--" even an argument spelled "--to" is a file.
    if (optionsDone) {
      files.push_back(arg);
    } else if (arg == "--") {
      optionsDone = true;
    } else if (asksForHelp(arg)) {
      return help();
    } else if (isTo) {
      const std::optional<std::string_view> name = value("--to");
      if (!name) {
        return usageError("--to needs a form: xml, binary or json");
      }
      // Also catches a form that came with the earlier spelling: `-convert json --to xml` arrives
      // here with `target` already set.
      if (target) {
        return usageError("the form is given twice");
      }
      target = targetNamed(*name);
      if (!target) {
        return usageError("unknown form \"" + std::string(*name) + "\" (xml, binary or json)");
      }
    } else if (isOutput) {
      // "-o=OUT" does not count as an output option above, so it ends in the unknown-option
      // branch; only the long name takes the '=' form.
      const std::optional<std::string_view> name = value(arg == "-o" ? "-o" : "--output");
      if (!name) {
        return usageError("-o needs a file name (\"-\" for standard output)");
      }
      if (output) {
        return usageError("-o given twice");
      }
      output = *name;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usageError("unknown option \"" + std::string(arg) + "\"");
    } else {
      files.push_back(arg);
    }
  }
  // These checks wait until all arguments are seen, because options and files may come in any
  // order. It also lets `convert FILE --help` show the help although no form was named.
  if (!target) {
    return usageError("convert needs a form: --to xml, binary or json");
  }
  if (files.empty()) {
    return usageError("convert needs a FILE");
  }
  // Several files sent to one output would each be written to the same place in turn, so the
  // combination is refused before the first is read.
  if (output && files.size() > 1) {
    return usageError("-o takes exactly one FILE");
  }
  int status = cli::kExitOk;
  for (const std::string_view file : files) {
    // Without -o a file is converted in place; standard input goes to standard output.
    const std::string_view out = output ? *output : file;
    if (!convertOne(file, *target, out)) {
      status = cli::kExitFailure;
    }
  }
  return status;
}

// The single-dash spellings that scripts written for earlier releases use: "-lint FILE...",
// "-p FILE" and "-convert xml1|binary1|json [-o OUT] FILE...". They behave as they always did and
// are left out of the help.
std::optional<int> runEarlierSpelling(std::string_view command,
                                      std::span<const std::string_view> rest) {
  // An empty result means the command is not one of these spellings, and run() goes on to its own
  // error. Any other result, a usage error included, is the final exit status.
  if (command == "-help") {
    return help();
  }
  if (command == "-lint") {
    if (rest.empty()) {
      return usageError("lint needs at least one FILE");
    }
    // The operands skip fileOperands(), so here "--" and names starting with '-' are taken as
    // files.
    return lint(rest);
  }
  if (command == "-p") {
    if (rest.size() != 1) {
      return usageError("print takes exactly one FILE");
    }
    return print(rest[0]);
  }
  if (command == "-convert") {
    if (rest.empty()) {
      return usageError("convert needs a form: --to xml, binary or json");
    }
    const std::string_view form = rest[0];
    const std::optional<Target> target = form == "xml1"      ? std::optional(Target::Xml)
                                         : form == "binary1" ? std::optional(Target::Binary)
                                         : form == "json"    ? std::optional(Target::Json)
                                                             : std::nullopt;
    if (!target) {
      return usageError("unknown form \"" + std::string(form) + "\" (xml, binary or json)");
    }
    // Drops the form and leaves the rest to the same parser `convert` uses, so `-o`, "--" and the
    // file checks work alike in both spellings.
    return convert(rest.subspan(1), target);
  }
  return std::nullopt;
}

}  // namespace

int run(std::span<const std::string_view> args) {
  if (args.empty()) {
    return usageError("no command given");
  }
  const std::string_view command = args[0];
  const std::span<const std::string_view> rest = args.subspan(1);
  if (asksForHelp(command) || command == "help") {
    return help();
  }
  if (command == "lint" || command == "print") {
    // fileOperands() sets this whenever it returns nothing, so help ends in success and a refused
    // option in the usage status.
    int status = cli::kExitOk;
    const std::optional<std::vector<std::string_view>> files = fileOperands(rest, status);
    if (!files) {
      return status;
    }
    if (command == "lint") {
      return files->empty() ? usageError("lint needs at least one FILE") : lint(*files);
    }
    return files->size() != 1 ? usageError("print takes exactly one FILE") : print(files->front());
  }
  if (command == "convert") {
    return convert(rest, std::nullopt);
  }
  // Tried only after the current commands have failed to match, and before an argument with a
  // leading dash is reported as an unknown option.
  if (std::optional<int> status = runEarlierSpelling(command, rest)) {
    return *status;
  }
  return usageError((command.starts_with("-") ? "unknown option \"" : "unknown command \"") +
                    std::string(command) + "\"");
}

}  // namespace qb::plutil
