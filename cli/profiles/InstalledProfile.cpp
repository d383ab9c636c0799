/*
 * Turns an installed profile into what the commands print: short phrases for messages, a JSON
 * object, and an indented text block. The JSON and the text block draw on the same helper for
 * payload types, so they list the same ones in the same order. Texts taken from the profile go
 * through printable for the terminal and through the JSON writer for JSON. The JSON functions
 * append to a caller's string and rely on scopes to close objects and arrays in the right order.
 */
#include "InstalledProfile.h"

#include <vector>

#include "Json.h"
#include "Printable.h"
#include "Targets.h"
#include "TextFields.h"
#include "common/PlistText.h"

namespace qb::profiles {
namespace {

// Keeps document order and duplicates, so two payloads of one type appear twice. Items that are
// not dictionaries or have no type text are skipped, and a profile without items gives an empty
// list.
std::vector<std::string> payloadTypes(const QBProfile& profile) {
  std::vector<std::string> types;
  if (const std::optional<plist::Array>& items = profile.configurationItems()) {
    for (const plist::Value& item : *items) {
      const plist::Dictionary* payload = item.asDictionary();
      const std::string* type = payload != nullptr ? payload->getString("PayloadType") : nullptr;
      if (type != nullptr) types.push_back(*type);
    }
  }
  return types;
}

std::string removalWords(const QBProfile& profile) {
  // Tested first because a profile may have both locks, and the password is then the one named.
  if (profile.haveRemovalPassword()) return "needs the removal password (or an administrator)";
  if (profile.removaldisallowed()) return "needs an administrator";
  return "allowed";
}

}  // namespace

std::string profileLabel(const QBProfile& profile) {
  const std::string identifier = printable(profile.profileIdentifier().value_or("(no identifier)"));
  // An empty name counts as none, so the label never starts with a pair of empty quotes.
  if (const std::optional<std::string>& name = profile.name(); name && !name->empty()) {
    return "\"" + printable(*name) + "\" (" + identifier + ")";
  }
  return identifier;
}

std::string verificationWords(QBProfile& profile) {
  const std::int32_t state = profile.verificationState();
  if (state == 0) return "unsigned";
  // 0 was handled above and only 1 means trusted; any other state reads as not trusted.
  std::string words = state == 1 ? "signed, trusted" : "signed, not trusted";
  if (const std::string& signer = profile.signerName(); !signer.empty()) {
    words += ": " + printable(signer);
  }
  return words;
}

void appendInstalledProfileJson(std::string& out, QBProfile& profile) {
  JsonObject object(out);
  object.string("identifier", profile.profileIdentifier());
  object.string("uuid", profile.profileUUID());
  object.string("displayName", profile.name());
  object.string("organization", profile.organization());
  // For a device profile both user members are written as null, so the set of members is the same
  // for every profile.
  const bool device = isDeviceProfile(profile);
  object.string("installedFor", std::string(device ? "device" : "user"));
  object.string("user", device ? std::nullopt : profile.assignedUserName());
  object.string("userGUID", device ? std::nullopt : profile.assignedUserGUID());
  object.date("installationDate", profile.installationDate());
  {
    // The array needs its own scope: its bracket closes at the end of it, and without that the
    // members below would land inside the array.
    JsonArray types(object.member("payloadTypes"));
    for (const std::string& type : payloadTypes(profile)) {
      appendJsonSafeString(types.next(), type);
    }
  }
  object.boolean("removalPassword", profile.haveRemovalPassword());
  object.boolean("removalDisallowed", profile.removaldisallowed());
  object.boolean("installFinished", profile.installFinished());
  object.integer("verificationState", profile.verificationState());
  const std::string& signer = profile.signerName();
  object.string("signerName", signer.empty() ? std::nullopt : std::optional<std::string>(signer));
}

std::string installedProfileResult(std::string_view member, QBProfile& profile) {
  std::string out;
  {
    JsonObject top(out);
    top.boolean("ok", true);
    appendInstalledProfileJson(top.member(member), profile);
  }
  return out + "\n";
}

std::string installedProfileText(QBProfile& profile) {
  TextFields out;
  out.line(printable(profile.profileIdentifier().value_or("(no identifier)")));
  // An installation that has not finished is listed, so that it can be removed, but never passes
  // for an installed profile.
  if (!profile.installFinished()) {
    out.field("  ", "State", "unfinished installation (not applied; it can be removed)");
  }
  out.field("  ", "Display name", printable(profile.name().value_or("(none)")));
  out.field("  ", "Installed for", installedFor(profile));
  out.field("  ", "UUID", printable(profile.profileUUID().value_or("(none)")));
  // Stays in place both when there is no date and when the date cannot be formatted.
  std::string date = "(unknown)";
  if (const std::optional<plist::Date>& when = profile.installationDate()) {
    date = cli::formatDate(*when, cli::DateFraction::Trimmed).value_or(date);
  }
  out.field("  ", "Installed", date);
  std::string types;
  for (const std::string& type : payloadTypes(profile)) {
    types += (types.empty() ? "" : ", ") + printable(type);
  }
  out.field("  ", "Payloads", types.empty() ? "(none)" : types);
  out.field("  ", "Signature", verificationWords(profile));
  out.field("  ", "Removal", removalWords(profile));
  return out.take();
}

}  // namespace qb::profiles
