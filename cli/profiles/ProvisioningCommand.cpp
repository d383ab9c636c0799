// provisioning: install, list, show and remove the provisioning profiles of signed applications,
// and check a program's entitlements against them.
#include <quorbis/agent/AgentStatus.h>
#include <quorbis/foundation/JXErrorCodes.h>
#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/foundation/PlistValue.h>
#include <quorbis/provisioning/QBProvisioningManager.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "Json.h"
#include "Outcome.h"
#include "Printable.h"
#include "RootOption.h"
#include "Sandbox.h"
#include "common/ExitCodes.h"
#include "common/Files.h"
#include "common/PlistText.h"

namespace qb::profiles {
namespace {

using plist::Array;
using plist::Data;
using plist::Dictionary;
using plist::Value;

constexpr std::string_view kCommand = "provisioning";

constexpr std::string_view kProvisioningHelp =
    "usage: quorbis-profiles provisioning install --path FILE [COMMON]\n"
    "       quorbis-profiles provisioning list [--app-id ID] [COMMON]\n"
    "       quorbis-profiles provisioning show (--uuid UUID | --path FILE) [COMMON]\n"
    "       quorbis-profiles provisioning remove (--uuid UUID [--app-id ID] | --all | --store)\n"
    "                                            [COMMON]\n"
    "       quorbis-profiles provisioning check --entitlements FILE --chain FILE\n"
    "                                           [--app-id ID] [--uuid UUID] [--bundle DIR]\n"
    "                                           [COMMON]\n"
    "COMMON: [--json] [--root DIR] [--keep-running]\n"
    "\n"
    "Provisioning profiles are signed documents that name the applications (by application\n"
    "identifier), developer certificates, devices and entitlements they permit. A document is\n"
    "installed only when its signature reaches the provisioning anchor (the certificate in\n"
    "/etc/quorbis/provisioning-anchor.pem or .der, owned by root), it has an application\n"
    "identifier, it has not expired and it provisions this machine (by the UUID in\n"
    "/etc/quorbis/host-uuid, else the firmware's product UUID, else /etc/machine-id).\n"
    "\n"
    "  install   validate and install FILE (\"-\" reads standard input); a profile with the same\n"
    "            UUID is replaced\n"
    "  list      the installed profiles, or those of the application identifier ID\n"
    "  show      one installed profile, or a document FILE and whether it is valid here\n"
    "  remove    the profile UUID (of application ID), every profile, or the whole store\n"
    "  check     whether a program signed with the chain FILE (a PEM or DER certificate, the\n"
    "            signing certificate first, or a property-list array of DER certificates) may\n"
    "            use the entitlements of FILE (a property-list dictionary), by the installed\n"
    "            profiles of ID and/or UUID and the one inside the application folder DIR\n"
    "            (DIR/Contents/embedded.provisionprofile); the entitlements no profile grants\n"
    "            are listed\n"
    "\n"
    "  --json          print the result as one JSON object\n"
    "  --root DIR      work in the sandbox root DIR (see \"install --help\")\n"
    "  --keep-running  leave the agent started for the sandbox running\n"
    "\n"
    "Exit status: 0 done (check: allowed), 1 failed (a document that is not valid included),\n"
    "2 usage error, 3 refused (check: not allowed; not permitted), 4 no such profile, 5 no\n"
    "agent.\n";

// One word that may follow "provisioning". `options` holds only what is particular to the action,
// since the dispatcher adds the common ones; `run` gets --json already looked up and returns the
// exit status.
struct Action {
  std::string_view name;
  std::vector<OptionSpec> options;
  int (*run)(const ParsedOptions& options, bool json);
};

// The flag tells whether the option takes a value: --root is followed by DIR, the other two stand
// alone.
const OptionSpec kCommon[] = {{"--json", false}, {"--root", true}, {"--keep-running", false}};

// A failure of the library: an agent that cannot be reached counts as that even behind "not
// removed".
Failure failureOf(const JXError& error, std::string subject, std::string reason) {
  // The underlying error can only turn the kind into Unavailable; any other underlying error
  // leaves the classification alone. The Failure still carries the outer error.
  FailureKind kind = classify(error);
  if (error.underlyingError() && QBErrorMeansAgentUnavailable(*error.underlyingError())) {
    kind = FailureKind::Unavailable;
  }
  return Failure{kind, std::move(subject), error, std::move(reason)};
}

// Keeps an absent value absent instead of turning it into an empty string, so the JSON writer can
// tell the two apart.
std::optional<std::string> text(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return printable(*value);
}

void appendStrings(std::string& out, const Array* values) {
  // The list is opened before the null test because the caller has already written the member's
  // name: a null array must still leave an empty list behind it. Elements that are not strings are
  // skipped.
  JsonArray list(out);
  if (values == nullptr) return;
  for (const Value& v : *values) {
    if (const std::string* s = v.asString()) cli::appendJsonString(list.next(), jsonSafe(*s));
  }
}

// Joins the keys only, without their values, in the dictionary's own order: keys a and b give "a,
// b". Null gives an empty string.
std::string entitlementNames(const Dictionary* entitlements) {
  std::string names;
  if (entitlements == nullptr) return names;
  for (const auto& entry : *entitlements) {
    if (!names.empty()) names += ", ";
    names += printable(entry.key);
  }
  return names;
}

// Writes one record as a JSON object at the end of `out`, where the caller has just asked for a
// member or a list element. The object is complete once `o` is destroyed on return, so nothing
// else may be appended to `out` before that.
void appendRecordJson(std::string& out, QBProvisioningProfile& record) {
  JsonObject o(out);
  o.string("uuid", text(record.uuid()));
  o.string("name", text(record.name()));
  o.string("applicationIdentifier", text(record.applicationID()));
  o.string("appName", text(record.appName()));
  o.string("teamName", text(record.teamName()));
  appendStrings(o.member("teamIdentifier"), record.teamIdentifier());
  o.boolean("provisionsAllDevices", record.provisionedForAllDevices());
  appendStrings(o.member("provisionedDevices"), record.provisionedDevices());
  o.date("creationDate", record.creationDate());
  o.date("expirationDate", record.expirationDate());
  o.boolean("expired", record.hasExpired());
  {
    // The inner block ends the list's lifetime before the next member goes into the same buffer.
    // Only the names of the entitlements are written, not their values.
    JsonArray names(o.member("entitlements"));
    if (const Dictionary* entitlements = record.entitlements()) {
      for (const auto& entry : *entitlements) {
        cli::appendJsonString(names.next(), jsonSafe(entry.key));
      }
    }
  }
  o.string("signerName", printable(record.signerName()));
}

// Gives "-" both for a missing date and for one that cannot be formatted.
std::string dateText(const std::optional<plist::Date>& date) {
  if (!date) return "-";
  return cli::formatDate(*date, cli::DateFraction::Trimmed).value_or("-");
}

// Builds a heading line with the UUID and then one indented line per field, with the values
// starting in column 20. The text ends with a newline, which lets runShow add its "Valid here:"
// line in the same layout.
std::string recordText(QBProvisioningProfile& record) {
  std::string out = record.uuid() ? printable(*record.uuid()) : std::string("(no UUID)");
  out += "\n    Name:           " + printable(record.name().value_or("-"));
  out += "\n    Application ID: " + printable(record.applicationID().value_or("-"));
  out += "\n    Team:           " + printable(record.teamName().value_or("-"));
  std::string devices = "all";
  // The list of devices matters only when the profile is not for all devices. A missing list is
  // counted as empty and shown as "0 listed".
  if (!record.provisionedForAllDevices()) {
    const Array* listed = record.provisionedDevices();
    devices = std::to_string(listed != nullptr ? listed->size() : 0) + " listed";
  }
  out += "\n    Devices:        " + devices;
  out += "\n    Expires:        " + dateText(record.expirationDate()) +
         (record.hasExpired() ? " (expired)" : "");
  out += "\n    Entitlements:   " + entitlementNames(record.entitlements());
  const std::string& signer = record.signerName();
  out += "\n    Signed by:      " + (signer.empty() ? std::string("-") : printable(signer));
  out += "\n";
  return out;
}

// A record named Foo with the UUID 1234 gives "Foo" in quotes followed by (1234). Without a name
// only the part in parentheses is left, and a missing UUID reads (no UUID).
std::string recordLabel(QBProvisioningProfile& record) {
  std::string label;
  if (record.name()) label = "\"" + printable(*record.name()) + "\" ";
  return label + "(" + printable(record.uuid().value_or("no UUID")) + ")";
}

std::unique_ptr<Sandbox> openSandbox(const ParsedOptions& options, std::string subject, bool json,
                                     int* status) {
  // When opening fails, the failure is printed here, `*status` receives the exit status and null
  // is returned, so callers only return the status. On success `*status` is left untouched.
  // Callers keep the result in a local variable, so the sandbox stays open until their work is
  // done.
  Failure failure;
  std::unique_ptr<Sandbox> sandbox = Sandbox::open(options.has("--keep-running"), &failure);
  if (!sandbox) {
    // The subject is filled in here because Sandbox::open is told nothing about what the action
    // works on.
    failure.subject = std::move(subject);
    *status = reportFailure(kCommand, failure, json);
  }
  return sandbox;
}

// The bytes of a file option, or the failure already reported.
std::shared_ptr<const cli::Bytes> readFileOption(const std::string& path, bool json, int* status) {
  std::string readError;
  std::shared_ptr<const cli::Bytes> bytes = cli::readInput(path, readError);
  // Null means that the message has been printed and `*status` set, so the caller returns at once
  // without reporting anything more.
  if (!bytes) {
    *status = reportFailure(
        kCommand,
        {FailureKind::Failed, cli::displayName(path), std::nullopt, "cannot read: " + readError},
        json);
  }
  return bytes;
}

// The shared success output of install and of show by UUID. `member` is the key the record gets in
// the JSON object, and `words` is the complete text for people, including its final newline.
int printOk(bool json, std::string_view member, QBProvisioningProfile& record,
            const std::string& words) {
  std::string out;
  if (json) {
    {
      // The braces destroy `top` before the newline is added; otherwise the object would still be
      // open when the line ends.
      JsonObject top(out);
      top.boolean("ok", true);
      appendRecordJson(top.member(member), record);
    }
    out += '\n';
  } else {
    out = words;
  }
  writeText(stdout, out);
  return cli::kExitOk;
}

// ----- install

int runInstall(const ParsedOptions& options, bool json) {
  // The file is read and decoded before a sandbox is opened, so an unreadable file or one that is
  // no provisioning document fails without an agent being started for it.
  const std::string* path = options.value("--path");
  if (path == nullptr) return usageError(kCommand, "install: missing --path FILE");
  int status = 0;
  auto bytes = readFileOption(*path, json, &status);
  if (!bytes) return status;
  const std::string file = cli::displayName(*path);
  auto manager = QBProvisioningManager::sharedProvisioningManager();
  std::optional<JXError> decodeError;
  Dictionary combined =
      manager->combinedProvisioningDictionaryFromData(*bytes, nullptr, &decodeError);
  // The record is built before decodeError is examined, but it is used only after a successful
  // install, to describe what was installed.
  auto record = QBProvisioningProfile::profileFromDict(&combined);
  if (decodeError) {
    return reportFailure(
        kCommand, {FailureKind::Failed, file, decodeError, "not a provisioning document"}, json);
  }
  auto sandbox = openSandbox(options, file, json, &status);
  if (!sandbox) return status;
  // The document's own bytes are passed on, not the decoded dictionary, since the signature
  // belongs to them. An empty result means success.
  if (std::optional<JXError> error = manager->installProvisioningProfile(*bytes)) {
    return reportFailure(kCommand, failureOf(*error, file, "not installed"), json);
  }
  return printOk(json, "installed", *record,
                 "Installed provisioning profile " + recordLabel(*record) + " for " +
                     printable(record->applicationID().value_or("-")) + ".\n");
}

// ----- list

int runList(const ParsedOptions& options, bool json) {
  int status = 0;
  // The subject is empty because a listing is not about one particular profile or file.
  auto sandbox = openSandbox(options, "", json, &status);
  if (!sandbox) return status;
  auto manager = QBProvisioningManager::sharedProvisioningManager();
  std::optional<JXError> error;
  const std::string* application = options.value("--app-id");
  // Either call can hand back records together with an error. The error counts only when there are
  // no records at all, so one bad record does not hide the others.
  std::vector<Dictionary> found =
      application != nullptr
          ? manager->provisioningDictionariesForApplicationIdentifier(*application, &error)
          : manager->allProvisioningDictionaries(&error);
  // A listing that failed says nothing about what is installed; a record that does not decode
  // is still shown, as far as it goes.
  if (error && found.empty()) {
    return reportFailure(kCommand, failureOf(*error, "", "cannot list the provisioning profiles"),
                         json);
  }
  std::string out;
  if (json) {
    {
      JsonObject top(out);
      top.boolean("ok", true);
      // Declared after `top`, the list is destroyed before it, so the array is closed before the
      // object around it.
      JsonArray list(top.member("profiles"));
      for (const Dictionary& combined : found) {
        // The temporary record lives until the end of the full expression, which is long enough
        // for it to be written out.
        appendRecordJson(list.next(), *QBProvisioningProfile::profileFromDict(&combined));
      }
    }
    out += '\n';
  } else if (found.empty()) {
    out = "No provisioning profiles are installed.\n";
  } else {
    // One record reads "1 provisioning profile is installed:", two read "2 provisioning profiles
    // are installed:".
    out = std::to_string(found.size()) +
          (found.size() == 1 ? " provisioning profile is" : " provisioning profiles are") +
          " installed:\n";
    for (const Dictionary& combined : found) {
      out += "\n" + recordText(*QBProvisioningProfile::profileFromDict(&combined));
    }
  }
  writeText(stdout, out);
  return cli::kExitOk;
}

// ----- show

int runShow(const ParsedOptions& options, bool json) {
  const std::string* uuid = options.value("--uuid");
  const std::string* path = options.value("--path");
  // The two null tests are equal when both options are given and also when both are missing, so
  // this one comparison refuses both cases.
  if ((uuid == nullptr) == (path == nullptr)) {
    return usageError(kCommand, "show: give one of --uuid UUID and --path FILE");
  }
  auto manager = QBProvisioningManager::sharedProvisioningManager();
  int status = 0;
  // A document from a file is decoded and validated without opening a sandbox; only the lookup by
  // UUID further down needs one.
  if (path != nullptr) {
    auto bytes = readFileOption(*path, json, &status);
    if (!bytes) return status;
    const std::string file = cli::displayName(*path);
    std::optional<JXError> error;
    Dictionary combined = manager->combinedProvisioningDictionaryFromData(*bytes, nullptr, &error);
    // Only a document that cannot be decoded ends the command here. One that decodes but does not
    // validate is still shown, with the reason.
    if (error) {
      return reportFailure(kCommand,
                           {FailureKind::Failed, file, error, "not a provisioning document"}, json);
    }
    auto record = QBProvisioningProfile::profileFromDict(&combined);
    // The validated profile itself is discarded: whether `invalid` was set is the answer. It
    // changes what is printed but not the exit status, which is success either way.
    std::optional<JXError> invalid;
    (void)manager->validateAndCopyProfileFromData(*bytes, &invalid);
    if (json) {
      std::string out;
      {
        JsonObject top(out);
        top.boolean("ok", true);
        appendRecordJson(top.member("profile"), *record);
        top.boolean("valid", !invalid);
        top.string("invalidReason",
                   invalid ? std::optional<std::string>(jsonSafe(invalid->localizedDescription()))
                           : std::nullopt);
      }
      writeText(stdout, out + "\n");
    } else {
      writeText(stdout, recordText(*record) + "    Valid here:     " +
                            (invalid ? "no (" + printable(invalid->localizedDescription()) + ")"
                                     : std::string("yes")) +
                            "\n");
    }
    return cli::kExitOk;
  }
  auto sandbox = openSandbox(options, *uuid, json, &status);
  if (!sandbox) return status;
  std::optional<JXError> error;
  std::optional<Dictionary> combined = manager->provisioningDictionaryForUUID(*uuid, &error);
  if (!combined) {
    // No dictionary together with an error means the lookup failed, and failureOf decides the
    // kind. No dictionary and no error means that the UUID is not installed, which is reported as
    // not found.
    if (error) return reportFailure(kCommand, failureOf(*error, *uuid, "cannot list"), json);
    return reportFailure(
        kCommand,
        {FailureKind::NotFound, *uuid, std::nullopt, "no such provisioning profile is installed"},
        json);
  }
  auto record = QBProvisioningProfile::profileFromDict(&*combined);
  return printOk(json, "profile", *record, recordText(*record));
}

// ----- remove

int runRemove(const ParsedOptions& options, bool json) {
  const std::string* uuid = options.value("--uuid");
  const std::string* application = options.value("--app-id");
  // Adds up the three ways of naming what to remove, which must come to exactly 1. Giving none
  // makes 0 and "--all --store" makes 2, and both are refused before anything is opened or
  // deleted.
  const int choices =
      int(uuid != nullptr) + int(options.has("--all")) + int(options.has("--store"));
  if (choices != 1) return usageError(kCommand, "remove: give one of --uuid, --all and --store");
  // Without this test, "--all --app-id ID" would pass the count above and remove the profiles of
  // every application, although one was named.
  if (application != nullptr && uuid == nullptr) {
    return usageError(kCommand, "remove: --app-id goes with --uuid");
  }
  int status = 0;
  auto sandbox = openSandbox(options, uuid != nullptr ? *uuid : "", json, &status);
  if (!sandbox) return status;
  auto manager = QBProvisioningManager::sharedProvisioningManager();
  std::optional<JXError> error;
  std::string done;
  if (uuid != nullptr) {
    // Removing by identifier and UUID deletes whatever matches, which may be nothing: ask first,
    // so a miss is reported as one.
    std::optional<JXError> lookup;
    // With --app-id the profile must match both the application and the UUID, the same pair that
    // the removal below uses, so the lookup and the deletion agree on what is meant.
    const bool present =
        application != nullptr
            ? manager->provisioningDictionaryForApplicationIdentifier(*application, *uuid, &lookup)
                  .has_value()
            : manager->provisioningDictionaryForUUID(*uuid, &lookup).has_value();
    // Any other lookup error is not taken as a miss: the removal is still attempted, and its own
    // result is what gets reported.
    if (!present && (!lookup || lookup->code() == kQBProvisioningError_ProfileNotFound)) {
      return reportFailure(
          kCommand,
          {FailureKind::NotFound, *uuid, std::nullopt, "no such provisioning profile is installed"},
          json);
    }
    error = application != nullptr
                ? manager->uninstallProvisioningProfileByApplicationIdentifier(*application, *uuid)
                : manager->uninstallProvisioningProfileByUUID(*uuid);
    // The sentence is prepared before the outcome is known; it is printed only after the error
    // test below has passed.
    done = "Removed provisioning profile " + printable(*uuid) + ".\n";
  } else if (options.has("--all")) {
    error = manager->removeAllProvisioningProfiles();
    done = "Removed every provisioning profile.\n";
  } else {
    error = manager->removeProvisioningStore();
    done = "Removed the provisioning store.\n";
  }
  if (error) {
    return reportFailure(kCommand, failureOf(*error, uuid != nullptr ? *uuid : "", "not removed"),
                         json);
  }
  if (json) {
    std::string out;
    {
      JsonObject top(out);
      top.boolean("ok", true);
      // Holds the UUID when one was given, else the word "all" or "store" for the wider removals.
      top.string("removed", uuid != nullptr        ? *uuid
                            : options.has("--all") ? std::string("all")
                                                   : std::string("store"));
    }
    writeText(stdout, out + "\n");
  } else {
    writeText(stdout, done);
  }
  return cli::kExitOk;
}

// ----- check

// The certificates of a chain file: a property-list array of DER certificates, PEM text (one
// or more certificates), or one DER certificate.
std::optional<Array> chainOf(const cli::Bytes& bytes) {
  // A property list is tried first. One that is an array must hold nothing but data, and a single
  // element of another type rejects the file. Content that does not parse, or parses to something
  // other than an array, goes on to the PEM and DER cases.
  if (auto parsed = plist::read(bytes); parsed && parsed->isArray()) {
    for (const Value& v : *parsed->asArray()) {
      if (!v.isData()) return std::nullopt;
    }
    return *parsed->asArray();
  }
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  // With no PEM marker in it, the whole content is taken as one DER certificate. It is not decoded
  // at this point; only an empty file is turned down.
  if (content.find(kBegin) == std::string_view::npos) {
    if (bytes.empty()) return std::nullopt;
    return Array{Value(Data(std::span<const std::uint8_t>(bytes)))};
  }
  // The base64 of each block, read by the property-list codec's data reader.
  std::string xml = "<plist version=\"1.0\"><array>";
  // Each round takes the text between one BEGIN marker and the next END marker and goes on after
  // that END. Two blocks therefore give two data elements in file order, which keeps the signing
  // certificate first, and text outside the blocks is ignored.
  for (std::size_t at = content.find(kBegin); at != std::string_view::npos;
       at = content.find(kBegin, at)) {
    const std::size_t body = at + kBegin.size();
    const std::size_t end = content.find(kEnd, body);
    // A block that is never closed rejects the whole file instead of giving a shortened chain.
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view base64 = content.substr(body, end - body);
    // The text is pasted into XML, where these two characters start markup. Without the test, a
    // block could close its data element and add elements of its own.
    if (base64.find('<') != std::string_view::npos || base64.find('&') != std::string_view::npos) {
      return std::nullopt;
    }
    xml += "<data>" + std::string(base64) + "</data>";
    at = end + kEnd.size();
  }
  xml += "</array></plist>";
  auto parsed = plist::readXml(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()));
  // The codec is the judge of the base64, so a block it cannot read makes the whole chain fail.
  if (!parsed || !parsed->isArray() || parsed->asArray()->empty()) return std::nullopt;
  return *parsed->asArray();
}

int runCheck(const ParsedOptions& options, bool json) {
  const std::string* entitlementsPath = options.value("--entitlements");
  const std::string* chainPath = options.value("--chain");
  if (entitlementsPath == nullptr || chainPath == nullptr) {
    return usageError(kCommand, "check: --entitlements FILE and --chain FILE are needed");
  }
  const std::string* application = options.value("--app-id");
  const std::string* uuid = options.value("--uuid");
  const std::string* bundle = options.value("--bundle");
  // At least one place to look for a profile is needed, and the three may be combined.
  if (application == nullptr && uuid == nullptr && bundle == nullptr) {
    return usageError(kCommand, "check: give --app-id, --uuid or --bundle");
  }
  int status = 0;
  // Both files are read and parsed before a sandbox is opened, so bad input is reported without
  // starting an agent.
  auto entitlementBytes = readFileOption(*entitlementsPath, json, &status);
  if (!entitlementBytes) return status;
  auto chainBytes = readFileOption(*chainPath, json, &status);
  if (!chainBytes) return status;
  auto entitlements = plist::read(*entitlementBytes);
  if (!entitlements || !entitlements->isDictionary()) {
    return reportFailure(kCommand,
                         {FailureKind::Failed, cli::displayName(*entitlementsPath), std::nullopt,
                          "not a property-list dictionary of entitlements"},
                         json);
  }
  std::optional<Array> chain = chainOf(*chainBytes);
  if (!chain) {
    return reportFailure(kCommand,
                         {FailureKind::Failed, cli::displayName(*chainPath), std::nullopt,
                          "not a certificate chain"},
                         json);
  }
  // Gathers the question for the validator. The code identifier is filled in even without
  // --app-id, with the program's own name, whereas the keys set below exist only when their
  // options were given, so that an option left out is not taken for an empty value.
  Dictionary check{
      {QBInstalledProvisioningProfilesEntitlementsKey, Value(*entitlements)},
      {QBInstalledProvisioningProfilesCertChainKey, Value(std::move(*chain))},
      {QBInstalledProvisioningProfilesCodeInfoIdentifierKey,
       Value(application != nullptr ? *application : std::string("quorbis-profiles"))}};
  if (application != nullptr) {
    check.set(QBInstalledProvisioningProfilesApplicationIdentifierKey, *application);
  }
  if (uuid != nullptr) check.set(QBInstalledProvisioningProfilesUUIDKey, *uuid);
  if (bundle != nullptr) check.set(QBInstalledProvisioningProfilesBundlePathKey, *bundle);
  // The name used in messages is the application identifier, else the UUID, else the folder.
  // `bundle` can be dereferenced in the last case because the earlier test made sure that one of
  // the three is set.
  const std::string subject = application != nullptr ? *application
                              : uuid != nullptr      ? *uuid
                                                     : *bundle;
  // Installed profiles are consulted only for --app-id or --uuid, so a check with --bundle alone
  // opens no sandbox. The pointer is declared outside the block so that the sandbox outlives it
  // and is still open during the validation.
  std::unique_ptr<Sandbox> sandbox;
  if (application != nullptr || uuid != nullptr) {
    sandbox = openSandbox(options, subject, json, &status);
    if (!sandbox) return status;
  }
  std::optional<JXError> error;
  std::optional<Dictionary> result = QBValidateProvisioningDictionaries(check, &error);
  if (result) {
    const Value* universal = result->find(kQBVerifiedUsingUPPKey);
    // True only when the key is present, holds a boolean and that boolean is true; anything else
    // is reported as a profile for this device.
    const bool forAll = universal != nullptr && universal->asBoolean() && *universal->asBoolean();
    std::string out;
    if (json) {
      {
        JsonObject top(out);
        top.boolean("ok", true);
        top.boolean("allowed", true);
        top.boolean("verifiedUsingUPP", forAll);
      }
      out += '\n';
    } else {
      out = "Allowed: " + printable(subject) + " (by a profile for " +
            (forAll ? "all devices" : "this device") + ").\n";
    }
    writeText(stdout, out);
    return cli::kExitOk;
  }
  // On refusal the entitlements that no profile grants travel in the error's user info. Both
  // pointers stay null when there is no error, no such key or a value that is not an array.
  const Value* missing = error ? error->userInfo().find(kQBUnsatisfiedEntitlementsKey) : nullptr;
  const Array* missingNames = missing != nullptr ? missing->asArray() : nullptr;
  Failure failure = error ? failureOf(*error, subject, "not allowed")
                          : Failure{FailureKind::Refused, subject, std::nullopt, "not allowed"};
  // A plain failure of the validation means that the answer is no, so it becomes a refusal with
  // exit status 3. Other kinds, such as an agent that cannot be reached, are kept.
  if (failure.kind == FailureKind::Failed) failure.kind = FailureKind::Refused;
  // Comes after the step above so that a missing profile ends as not found, with exit status 4,
  // and not as a refusal. The domain is compared too because an error code has a meaning only
  // within its domain.
  if (error && error->domain() == kProfileManagerErrorDomain &&
      error->code() == kQBProvisioningError_ProfileNotFound) {
    failure.kind = FailureKind::NotFound;
  }
  // The JSON is written here and not by reportFailure because it carries two more members,
  // "allowed" and the list of unsatisfied entitlements. The exit status therefore has to be
  // derived from the kind here as well.
  if (json) {
    std::string out;
    {
      JsonObject top(out);
      top.boolean("ok", false);
      top.string("result", std::string(resultName(failure.kind)));
      top.boolean("allowed", false);
      // A null list is written as an empty array, so the member is there even when no entitlements
      // were named.
      appendStrings(top.member("unsatisfiedEntitlements"), missingNames);
      top.string("error", error
                              ? std::optional<std::string>(jsonSafe(error->localizedDescription()))
                              : std::nullopt);
      if (error) top.integer("code", static_cast<long long>(error->code()));
    }
    writeText(stdout, out + "\n");
    return exitStatus(failure.kind);
  }
  if (missingNames != nullptr && !missingNames->empty()) {
    std::string names;
    for (const Value& name : *missingNames) {
      if (!names.empty()) names += ", ";
      names += printable(name.asString() != nullptr ? *name.asString() : std::string());
    }
    // With the names a and b the reason becomes "not allowed (unsatisfied entitlements: a, b)".
    failure.reason += " (unsatisfied entitlements: " + names + ")";
  }
  // The JSON case has returned above, so only the text form is left.
  return reportFailure(kCommand, failure, false);
}

// The dispatcher finds actions by name in this table. A new action also has to be added to the
// help text and to the list of names in the message for an unknown action, since neither is built
// from the table.
const Action kActions[] = {
    {"install", {{"--path", true}}, runInstall},
    {"list", {{"--app-id", true}}, runList},
    {"show", {{"--uuid", true}, {"--path", true}}, runShow},
    {"remove",
     {{"--uuid", true}, {"--app-id", true}, {"--all", false}, {"--store", false}},
     runRemove},
    {"check",
     {{"--entitlements", true},
      {"--chain", true},
      {"--app-id", true},
      {"--uuid", true},
      {"--bundle", true}},
     runCheck},
};

int dispatchProvisioning(std::span<const std::string_view> args) {
  // Help that was asked for goes to stdout with success. The same text for missing arguments goes
  // to stderr with the usage status.
  if (args.empty() || args.front() == "--help" || args.front() == "-h") {
    writeText(args.empty() ? stderr : stdout, kProvisioningHelp);
    return args.empty() ? cli::kExitUsage : cli::kExitOk;
  }
  for (const Action& action : kActions) {
    if (action.name != args.front()) continue;
    const std::span<const std::string_view> rest = args.subspan(1);
    if (asksForHelp(rest)) {
      writeText(stdout, kProvisioningHelp);
      return cli::kExitOk;
    }
    // The action's options are copied because the table is constant; the common ones are added to
    // the copy, so the parser sees a single list.
    std::vector<OptionSpec> table = action.options;
    table.insert(table.end(), std::begin(kCommon), std::end(kCommon));
    std::string error;
    std::optional<ParsedOptions> options = parseOptions(rest, table, error);
    if (!options) return usageError(kCommand, std::string(action.name) + ": " + error);
    // The root has to be in force before the action runs, because the actions pass only
    // --keep-running to Sandbox::open. A value here means that applying it failed, and it is the
    // exit status to return.
    if (std::optional<int> status = applyRootOption(kCommand, *options)) return *status;
    return action.run(*options, options->has("--json"));
  }
  return usageError(kCommand, unknownActionText(args.front(), "install, list, show, remove or check"));
}

// Fills the run slot of the command below. The program's run function calls dispatch whenever it
// is set and returns its result, so it does not get as far as this function.
int unused(const ParsedOptions&) { return cli::kExitUsage; }

}  // namespace

// The option table is empty because each action brings its own, which dispatchProvisioning parses.
const Command kProvisioningCommand{"provisioning",
                                   "install, list, show, remove and check provisioning profiles",
                                   kProvisioningHelp,
                                   {},
                                   unused,
                                   dispatchProvisioning};

}  // namespace qb::profiles
