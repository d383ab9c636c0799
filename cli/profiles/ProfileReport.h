// What a profile document decodes to, gathered once and then printed in the readable form, as a
// one-line verdict or as JSON.
#pragma once

#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/PlistValue.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class QBProfile;

namespace qb::profiles {

struct PayloadSummary {
  std::optional<std::string> type;
  std::optional<std::string> identifier;
  std::optional<std::string> uuid;
  std::optional<std::string> displayName;
  /// What the owning plug-in says of the payload (QB_CopyProfilePresentation's entry), when it
  /// was asked and said anything.
  std::optional<plist::Dictionary> presentation;
  /// What a payload of the managed desktop settings sets, one printable line each.
  std::vector<std::string> settings;
};

struct CertificateSummary {
  bool isSigner = false;
  /// The e-mail address of an S/MIME certificate, else its common name.
  std::optional<std::string> name;
};

struct ProfileSummary {
  std::optional<std::string> identifier;
  std::optional<std::string> uuid;
  std::optional<std::string> displayName;
  std::optional<std::string> organization;
  std::optional<std::string> description;
  std::optional<std::string> type;
  std::int64_t version = 0;
  bool removalDisallowed = false;
  std::optional<std::string> scope;
  std::optional<plist::Date> expirationDate;
  /// The effective removal date: the earlier of the absolute date and now plus the duration.
  std::optional<plist::Date> removalDate;
  /// "DurationUntilRemoval" as the document gave it (an integer or a real).
  std::optional<plist::Value> durationUntilRemoval;
  std::vector<PayloadSummary> payloads;
  bool encrypted = false;
  std::int32_t verificationState = 0;
  std::optional<std::uint64_t> indexOfFailedSigner;
  std::string signerName;
  std::vector<CertificateSummary> certificates;

  bool isSigned() const;
};

struct ErrorSummary {
  std::string domain;
  std::int64_t code = 0;
  std::string message;
  /// Why the file could not be read, when it could not.
  std::optional<std::string> reason;
};

/// Exactly one of the two is set.
struct Report {
  std::optional<ProfileSummary> profile;
  std::optional<ErrorSummary> error;
};

/// The error as the reports give it: domain, code and localized description.
ErrorSummary summariseError(const JXError& error);
/// {"domain": ..., "code": ..., "message": ..., "reason": ... (only when set)}.
void appendErrorJson(std::string& out, const ErrorSummary& error);

/// Decodes `bytes` as a user would (`QBProfile::initWithData`) and gathers the result; the
/// decoded profile goes to `decoded` when given.
Report describeProfile(std::span<const std::uint8_t> bytes,
                       std::shared_ptr<QBProfile>* decoded = nullptr);
/// The report of a file that could not be read: the library's error for no data, with `reason`.
Report describeUnreadable(std::string reason);

/// {"ok": true, "profile": {...}} or {"ok": false, "error": {...}}, one line.
std::string renderJson(const Report& report);
/// "<file>: valid (signed, trusted: <signer>)" or "<file>: invalid: <domain> <code>: <message>".
std::string renderVerdict(const Report& report, std::string_view file);
/// Every field, one per line, for people.
std::string renderText(const Report& report, std::string_view file);

}  // namespace qb::profiles
