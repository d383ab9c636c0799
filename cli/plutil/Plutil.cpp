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
    "usage: quorbis-plutil -lint FILE...\n"
    "       quorbis-plutil -p FILE\n"
    "       quorbis-plutil -convert xml1|binary1|json [-o OUT] FILE...\n"
    "       quorbis-plutil -h | --help\n"
    "\n"
    "  -lint     check that each FILE is a property list (XML, binary or the old text form);\n"
    "            prints \"FILE: OK\" or \"FILE: <reason>\"\n"
    "  -p        print FILE as a readable tree\n"
    "  -convert  rewrite each FILE in the given form, in place and atomically, or to OUT;\n"
    "            \"-o -\" writes to standard output; JSON refuses data, dates, UIDs, NaN and\n"
    "            infinities\n"
    "  FILE \"-\" is standard input (converted to standard output unless -o says otherwise).\n"
    "\n"
    "Exit status: 0 success, 1 any failure, 2 a usage error.\n";

enum class Target { Xml, Binary, Json };

void say(std::FILE* stream, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
}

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

bool convertOne(std::string_view file, Target target, std::string_view output) {
  std::string reason;
  std::optional<plist::Value> value = load(file, reason);
  std::optional<cli::Bytes> bytes;
  if (value) {
    bytes = encode(*value, target, reason);
  }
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

int convert(std::span<const std::string_view> args) {
  if (args.empty()) {
    return usageError("-convert needs a form: xml1, binary1 or json");
  }
  Target target;
  if (args[0] == "xml1") {
    target = Target::Xml;
  } else if (args[0] == "binary1") {
    target = Target::Binary;
  } else if (args[0] == "json") {
    target = Target::Json;
  } else {
    return usageError("unknown form \"" + std::string(args[0]) + "\" (xml1, binary1 or json)");
  }
  std::optional<std::string_view> output;
  std::vector<std::string_view> files;
  bool optionsDone = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!optionsDone && arg == "--") {
      optionsDone = true;
    } else if (!optionsDone && arg == "-o") {
      if (i + 1 == args.size()) {
        return usageError("-o needs a file name (\"-\" for standard output)");
      }
      if (output) {
        return usageError("-o given twice");
      }
      output = args[++i];
    } else if (!optionsDone && arg.size() > 1 && arg[0] == '-') {
      return usageError("unknown option \"" + std::string(arg) + "\"");
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty()) {
    return usageError("-convert needs a FILE");
  }
  if (output && files.size() > 1) {
    return usageError("-o takes exactly one FILE");
  }
  int status = cli::kExitOk;
  for (const std::string_view file : files) {
    // Without -o a file is converted in place; standard input goes to standard output.
    const std::string_view out = output ? *output : file;
    if (!convertOne(file, target, out)) {
      status = cli::kExitFailure;
    }
  }
  return status;
}

}  // namespace

int run(std::span<const std::string_view> args) {
  if (args.empty()) {
    return usageError("no command given");
  }
  const std::string_view command = args[0];
  const std::span<const std::string_view> rest = args.subspan(1);
  if (command == "-h" || command == "--help" || command == "-help") {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return cli::kExitOk;
  }
  if (command == "-lint") {
    if (rest.empty()) {
      return usageError("-lint needs at least one FILE");
    }
    return lint(rest);
  }
  if (command == "-p") {
    if (rest.size() != 1) {
      return usageError("-p takes exactly one FILE");
    }
    return print(rest[0]);
  }
  if (command == "-convert") {
    return convert(rest);
  }
  return usageError("unknown command \"" + std::string(command) + "\"");
}

}  // namespace qb::plutil
