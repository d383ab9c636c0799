// show and validate: decode one document as an installer would, then describe it in full or give
// a one-line verdict.
#include <cstdio>
#include <string>

#include "Commands.h"
#include "ProfileReport.h"
#include "RootOption.h"
#include "common/ExitCodes.h"
#include "common/Files.h"

namespace qb::profiles {
namespace {

constexpr OptionSpec kDocumentOptions[] = {
    {"--path", true},
    {"--json", false},
    {"--root", true},
};

constexpr std::string_view kShowHelp =
    "usage: quorbis-profiles show --path FILE [--json] [--root DIR]\n"
    "\n"
    "Decodes FILE as an installer would (a property list, a signed message, with or without\n"
    "encrypted payloads) and prints everything it says: identity, type, scope, removal rules,\n"
    "payloads, whether it was signed and encrypted, the verification state and the signer.\n"
    "\n"
    "  --path FILE  the profile document; \"-\" reads standard input\n"
    "  --json       print one JSON object instead (see \"quorbis-profiles JSON\" in the README)\n"
    "  --root DIR   the file-system root under which the trust anchors, recipient identities\n"
    "               and user trust folder are found (default \"/\", or QUORBIS_ROOT)\n"
    "\n"
    "Exit status: 0 shown, 1 the document does not decode or is not valid (the error's domain,\n"
    "code and message are printed), 2 a usage error.\n";

constexpr std::string_view kValidateHelp =
    "usage: quorbis-profiles validate --path FILE [--json] [--root DIR]\n"
    "\n"
    "Decodes and validates FILE as an installer would and prints one line:\n"
    "  FILE: valid (unsigned)\n"
    "  FILE: valid (signed, trusted: SIGNER)\n"
    "  FILE: valid (signed, not trusted: SIGNER)\n"
    "  FILE: invalid: DOMAIN CODE: MESSAGE\n"
    "\", encrypted\" is added inside the parentheses when the payloads were encrypted. A signer\n"
    "that is not trusted does not make the document invalid: installers show it and go on.\n"
    "\n"
    "  --path FILE  the profile document; \"-\" reads standard input\n"
    "  --json       print the same JSON object as \"show --json\"\n"
    "  --root DIR   the file-system root (default \"/\", or QUORBIS_ROOT)\n"
    "\n"
    "Exit status: 0 valid, 1 invalid, 2 a usage error.\n";

void write(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

enum class Form { Full, Verdict };

int describe(std::string_view command, const ParsedOptions& options, Form form) {
  const std::string* path = options.value("--path");
  if (path == nullptr) {
    return usageError(command, "missing --path FILE");
  }
  if (std::optional<int> status = applyRootOption(command, options)) {
    return *status;
  }

  std::string readError;
  std::shared_ptr<const cli::Bytes> bytes = cli::readInput(*path, readError);
  const Report report =
      bytes ? describeProfile(*bytes) : describeUnreadable("cannot read: " + readError);
  const std::string file = cli::displayName(*path);

  if (options.has("--json")) {
    write(stdout, renderJson(report));
  } else if (form == Form::Verdict) {
    write(stdout, renderVerdict(report, file));
  } else if (report.profile) {
    write(stdout, renderText(report, file));
  } else {
    write(stderr, renderVerdict(report, file));
  }
  return report.profile ? cli::kExitOk : cli::kExitFailure;
}

int runShow(const ParsedOptions& options) { return describe("show", options, Form::Full); }
int runValidate(const ParsedOptions& options) {
  return describe("validate", options, Form::Verdict);
}

}  // namespace

const Command kShowCommand{"show", "print everything a profile document says", kShowHelp,
                           kDocumentOptions, runShow};
const Command kValidateCommand{"validate", "check a profile document and print a verdict",
                               kValidateHelp, kDocumentOptions, runValidate};

}  // namespace qb::profiles
