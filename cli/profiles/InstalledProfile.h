// An installed profile as install, list and remove report it.
#pragma once

#include <quorbis/profile/QBProfile.h>

#include <string>
#include <string_view>

namespace qb::profiles {

/// "\"Display name\" (identifier)", or the identifier alone; safe to print.
std::string profileLabel(const QBProfile& profile);

/// "unsigned", "signed, trusted: SIGNER" or "signed, not trusted: SIGNER".
std::string verificationWords(QBProfile& profile);

/// {"identifier", "uuid", "displayName", "organization", "installedFor" ("device" or "user"),
///  "user", "userGUID", "installationDate", "payloadTypes", "removalPassword",
///  "removalDisallowed", "installFinished", "verificationState", "signerName"}.
void appendInstalledProfileJson(std::string& out, QBProfile& profile);

/// The JSON line of a success: {"ok": true, "<member>": <the profile as above>}.
std::string installedProfileResult(std::string_view member, QBProfile& profile);

/// The readable block of `list`: the identifier, then one indented field per line.
std::string installedProfileText(QBProfile& profile);

}  // namespace qb::profiles
