/*
 * Decodes a profile document into a plain summary and renders that summary as JSON, as a one-line
 * verdict or as a full readable listing. describeProfile and describeUnreadable build a Report
 * that holds either a profile or an error; the three render functions work from that Report alone
 * and never go back to the library's profile object. Values of an unexpected type are treated as
 * absent while the summary is built, so the renderers only have to tell present from absent. Both
 * readable forms pass the file name and the profile's own names through printable(), as these come
 * from outside.
 */
#include "ProfileReport.h"

#include <quorbis/foundation/JXError.h>
#include <quorbis/profile/QBProfile.h>

#include <memory>

#include "DesktopSettings.h"
#include "Json.h"
#include "Presentation.h"
#include "Printable.h"
#include "TextFields.h"
#include "common/PlistText.h"

namespace qb::profiles {
namespace {

// A null pointer and a value that is not a string both give no text, so callers can pass the
// result of find() without a check.
std::optional<std::string> stringOf(const plist::Value* value) {
  const std::string* text = value != nullptr ? value->asString() : nullptr;
  return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
}

// A payload that is not a dictionary still gives a summary, an empty one, so the payload count and
// the numbers shown in brackets match the document. The presentation is left unset here, and the
// renderers leave it out unless it has been filled in.
PayloadSummary summarisePayload(const plist::Value& payload) {
  PayloadSummary summary;
  if (const plist::Dictionary* dictionary = payload.asDictionary()) {
    summary.type = stringOf(dictionary->find("PayloadType"));
    summary.identifier = stringOf(dictionary->find("PayloadIdentifier"));
    summary.uuid = stringOf(dictionary->find("PayloadUUID"));
    summary.displayName = stringOf(dictionary->find("PayloadDisplayName"));
    summary.settings = describeDesktopPayload(*dictionary);
  }
  return summary;
}

// Gives one summary for each record, even for one that is not a dictionary. Positions must be
// kept: the index of the failed signer is used to look up an element of this vector.
std::vector<CertificateSummary> summariseCertificates(const plist::Value* records) {
  std::vector<CertificateSummary> certificates;
  const plist::Array* list = records != nullptr ? records->asArray() : nullptr;
  if (list == nullptr) {
    return certificates;
  }
  for (const plist::Value& record : *list) {
    CertificateSummary summary;
    if (const plist::Dictionary* fields = record.asDictionary()) {
      const plist::Value* signer = fields->find("IsSignerCert");
      // Only the boolean true makes a signer; an absent flag or one of another type does not.
      summary.isSigner =
          signer != nullptr && signer->asBoolean() != nullptr && *signer->asBoolean();
      const plist::Value* der = fields->find("CertData");
      summary.name = QB_GetCertificateSignerSummary(der != nullptr ? der->asData() : nullptr);
    }
    certificates.push_back(std::move(summary));
  }
  return certificates;
}

// --- JSON -------------------------------------------------------------------------------------

void appendProfileJson(std::string& out, const ProfileSummary& p) {
  // The object stays open until the function returns, and the members are written straight into
  // `out` in the order of the calls.
  JsonObject object(out);
  object.string("identifier", p.identifier);
  object.string("uuid", p.uuid);
  object.string("displayName", p.displayName);
  object.string("organization", p.organization);
  object.string("description", p.description);
  object.string("type", p.type);
  // Written raw so that the version is a JSON number and not a quoted string.
  object.raw("version", cli::formatInteger(plist::Integer(p.version)));
  object.boolean("removalDisallowed", p.removalDisallowed);
  object.string("scope", p.scope);
  object.date("expirationDate", p.expirationDate);
  object.date("removalDate", p.removalDate);
  object.raw("durationUntilRemoval", jsonNumber(p.durationUntilRemoval));
  // The array is written by hand here. Each payload's object ends with its loop pass, so the ", "
  // of the next pass lands after the closing brace and never inside it.
  std::string& payloads = object.member("payloads");
  payloads += '[';
  for (std::size_t i = 0; i < p.payloads.size(); ++i) {
    if (i != 0) {
      payloads += ", ";
    }
    JsonObject payload(payloads);
    payload.string("type", p.payloads[i].type);
    payload.string("identifier", p.payloads[i].identifier);
    payload.string("uuid", p.payloads[i].uuid);
    payload.string("displayName", p.payloads[i].displayName);
    // Unlike the texts above, the presentation and the settings have no member at all when there
    // are none.
    if (p.payloads[i].presentation) {
      payload.raw("presentation", presentationJson(*p.payloads[i].presentation));
    }
    // The same lines the readable form prints as "Sets:", for the managed desktop settings.
    if (!p.payloads[i].settings.empty()) {
      JsonArray sets(payload.member("sets"));
      for (const std::string& line : p.payloads[i].settings) {
        cli::appendJsonString(sets.next(), jsonSafe(line));
      }
    }
  }
  payloads += ']';
  object.boolean("encrypted", p.encrypted);
  object.boolean("signed", p.isSigned());
  object.raw("verificationState", std::to_string(p.verificationState));
  object.raw("indexOfFailedSigner",
             p.indexOfFailedSigner ? std::to_string(*p.indexOfFailedSigner) : "null");
  object.string("signerName", p.signerName);
  // Only the number of certificates goes into the JSON; their names appear in the readable form
  // alone.
  object.raw("certificates", std::to_string(p.certificates.size()));
}

// --- readable text ---------------------------------------------------------------------------

std::string orNone(const std::optional<std::string>& text) {
  return text ? printable(*text) : std::string("(none)");
}

std::string dateText(const std::optional<plist::Date>& date) {
  if (!date) {
    return "(none)";
  }
  // A date that exists but cannot be formatted reads "(out of range)", to set it apart from one
  // that is not there.
  return cli::formatDate(*date, cli::DateFraction::Trimmed).value_or("(out of range)");
}

std::string durationText(const std::optional<plist::Value>& value) {
  // jsonNumber answers "null" when there is no number to show, which is turned into "(none)"; 3600
  // gives "3600 seconds".
  const std::string number = jsonNumber(value);
  return number == "null" ? std::string("(none)") : number + " seconds";
}

// The number comes first so that it can be matched with verificationState in the JSON. State 2
// with a failed index of 1 reads "2, not trusted: certificate [1] failed", and [1] is the same
// number renderText puts before that certificate. A state not known here is shown as its bare
// number.
std::string verificationText(const ProfileSummary& p) {
  switch (p.verificationState) {
    case 0:
      return "0, not signed";
    case 1:
      return "1, every signer trusted";
    case 2:
      return "2, not trusted" +
             (p.indexOfFailedSigner
                  ? ": certificate [" + std::to_string(*p.indexOfFailedSigner) + "] failed"
                  : std::string());
    default:
      return std::to_string(p.verificationState);
  }
}

// The name of the failing signer, or of the first signer.
std::string signerForVerdict(const ProfileSummary& p) {
  // The index is checked against the number of certificates before it is used. With two
  // certificates, a failed index of 1 names the second, while 5 falls back to the profile's signer
  // name.
  if (p.verificationState == 2 && p.indexOfFailedSigner &&
      *p.indexOfFailedSigner < p.certificates.size()) {
    // A failing certificate without a name gives an empty text, not the other signer's name, which
    // would blame the wrong one; renderVerdict then shows no name.
    return p.certificates[*p.indexOfFailedSigner].name.value_or("");
  }
  return p.signerName;
}

}  // namespace

ErrorSummary summariseError(const JXError& error) {
  // The reason stays unset; describeUnreadable fills it in for a file that never became a
  // document.
  return {error.domain(), error.code(), error.localizedDescription(), std::nullopt};
}

void appendErrorJson(std::string& out, const ErrorSummary& e) {
  JsonObject object(out);
  object.string("domain", e.domain);
  object.raw("code", std::to_string(e.code));
  object.string("message", e.message);
  if (e.reason) {
    object.string("reason", e.reason);
  }
}

// Signed means that at least one certificate is marked as a signer. The verification state plays
// no part, and certificates without a signer among them do not count.
bool ProfileSummary::isSigned() const {
  for (const CertificateSummary& certificate : certificates) {
    if (certificate.isSigner) {
      return true;
    }
  }
  return false;
}

// Decodes `bytes` and copies what the renderers need into a Report. A caller that also wants the
// decoded object passes `decoded` and then shares its ownership; null means it is not wanted.
Report describeProfile(std::span<const std::uint8_t> bytes, std::shared_ptr<QBProfile>* decoded) {
  Report report;
  std::optional<JXError> error;
  std::shared_ptr<QBProfile> profile = QBProfile::initWithData(bytes, &error);
  // Set before the check for failure, so on a refused document the caller's pointer becomes null
  // and does not keep an earlier profile.
  if (decoded != nullptr) *decoded = profile;
  if (!profile) {
    // The library's own error is preferred; the fallback makes sure that a Report without a
    // profile always has an error to show.
    report.error =
        error ? summariseError(*error)
              : ErrorSummary{std::string(kQBProfileErrorDomain), kQBProfileError_InternalError,
                             "the document was refused without a reason", std::nullopt};
    return report;
  }
  // From here on the Report has a profile and no error, which is what the renderers test.
  ProfileSummary& p = report.profile.emplace();
  p.identifier = profile->profileIdentifier();
  p.uuid = profile->profileUUID();
  p.displayName = profile->name();
  p.organization = profile->organization();
  p.description = profile->configurationDescription();
  p.type = profile->profileType();
  p.version = profile->profileVersion();
  p.removalDisallowed = profile->removaldisallowed();
  p.scope = stringOf(profile->profileScope());
  // An expiration of another type than a date is left out and so reads "(none)", the same as one
  // that is absent.
  if (const plist::Value* expiration = profile->payloadExpirationDate()) {
    if (const plist::Date* date = expiration->asDate()) {
      p.expirationDate = *date;
    }
  }
  p.removalDate = profile->effectiveRemovalDate();
  if (std::optional<plist::Value> duration = profile->userDataForKey("DurationUntilRemoval")) {
    // Only a number is kept, since the value is later printed as a count of seconds.
    if (duration->isNumber()) {
      p.durationUntilRemoval = std::move(duration);
    }
  }
  // Without configuration items the payload list stays empty, and the count shown is 0.
  if (const std::optional<plist::Array>& items = profile->configurationItems()) {
    for (const plist::Value& payload : *items) {
      p.payloads.push_back(summarisePayload(payload));
    }
  }
  p.encrypted = profile->wasEncrypted();
  p.verificationState = profile->verificationState();
  // The library marks "no failed signer" with a special index. It becomes an empty optional here,
  // so that the value can never be printed or used as a position.
  if (profile->indexOfFailedVerificationSigner() != QBProfile::kNoFailedSigner) {
    p.indexOfFailedSigner = profile->indexOfFailedVerificationSigner();
  }
  p.signerName = profile->signerName();
  p.certificates = summariseCertificates(profile->signerCertificatesInfo());
  return report;
}

// For a file whose contents could not be had. Decoding empty input makes the library supply the
// domain, code and message it uses for such input, so the result looks like any other refusal;
// `reason` adds what really went wrong.
Report describeUnreadable(std::string reason) {
  Report report;
  std::optional<JXError> error;
  QBProfile::initWithData({}, &error);
  report.error = error ? summariseError(*error)
                       : ErrorSummary{std::string(kQBProfileErrorDomain),
                                      kQBProfileError_UnsupportedProfileFormat, "", std::nullopt};
  report.error->reason = std::move(reason);
  return report;
}

std::string renderJson(const Report& report) {
  std::string out;
  {
    // The block ends the object before the newline, so the output is one complete line.
    JsonObject top(out);
    top.boolean("ok", report.profile.has_value());
    if (report.profile) {
      appendProfileJson(top.member("profile"), *report.profile);
    } else if (report.error) {
      appendErrorJson(top.member("error"), *report.error);
    }
  }
  out += '\n';
  return out;
}

// Gives one line for either outcome, for example "FILE: valid (signed, not trusted: NAME,
// encrypted)" or "FILE: invalid: DOMAIN CODE: MESSAGE (REASON)". The parts in brackets appear only
// when they apply.
std::string renderVerdict(const Report& report, std::string_view file) {
  std::string line = printable(file) + ": ";
  if (report.profile) {
    const ProfileSummary& p = *report.profile;
    line += "valid (";
    if (!p.isSigned()) {
      line += "unsigned";
    } else {
      // Only state 1 counts as trusted; a signed profile in any other state, even one not known
      // here, reads "not trusted".
      line += p.verificationState == 1 ? "signed, trusted" : "signed, not trusted";
      const std::string signer = signerForVerdict(p);
      if (!signer.empty()) {
        line += ": " + printable(signer);
      }
    }
    if (p.encrypted) {
      line += ", encrypted";
    }
    line += ')';
  } else if (report.error) {
    const ErrorSummary& e = *report.error;
    line += "invalid: " + printable(e.domain) + ' ' + std::to_string(e.code) + ": " +
            printable(e.message);
    if (e.reason) {
      line += " (" + printable(*e.reason) + ')';
    }
  }
  line += '\n';
  return line;
}

// A document that was refused has no fields to list, so its verdict line takes the place of the
// listing.
std::string renderText(const Report& report, std::string_view file) {
  if (!report.profile) {
    return renderVerdict(report, file);
  }
  const ProfileSummary& p = *report.profile;
  TextFields out;
  out.line(printable(file));
  out.field("  ", "Identifier", orNone(p.identifier));
  out.field("  ", "UUID", orNone(p.uuid));
  out.field("  ", "Display name", orNone(p.displayName));
  out.field("  ", "Organization", orNone(p.organization));
  out.field("  ", "Description", orNone(p.description));
  out.field("  ", "Type", orNone(p.type));
  out.field("  ", "Version", std::to_string(p.version));
  out.field("  ", "Scope", orNone(p.scope));
  out.field("  ", "Removal disallowed", p.removalDisallowed ? "yes" : "no");
  out.field("  ", "Expiration date", dateText(p.expirationDate));
  out.field("  ", "Removal date", dateText(p.removalDate));
  out.field("  ", "Duration until removal", durationText(p.durationUntilRemoval));
  out.field("  ", "Encrypted", p.encrypted ? "yes" : "no");
  out.field("  ", "Signed", p.isSigned() ? "yes" : "no");
  out.field("  ", "Verification", verificationText(p));
  out.field("  ", "Signer", p.signerName.empty() ? "(none)" : printable(p.signerName));
  out.field("  ", "Certificates", std::to_string(p.certificates.size()));
  for (std::size_t i = 0; i < p.certificates.size(); ++i) {
    const CertificateSummary& c = p.certificates[i];
    // Numbered from 0, to agree with the index that the verification line names.
    out.line("    [" + std::to_string(i) + "] " + orNone(c.name) + (c.isSigner ? " (signer)" : ""));
  }
  out.field("  ", "Payloads", std::to_string(p.payloads.size()));
  for (std::size_t i = 0; i < p.payloads.size(); ++i) {
    const PayloadSummary& payload = p.payloads[i];
    out.line("    [" + std::to_string(i) + "] " + orNone(payload.type));
    out.field("        ", "Identifier", orNone(payload.identifier));
    out.field("        ", "UUID", orNone(payload.uuid));
    out.field("        ", "Display name", orNone(payload.displayName));
    // The presentation's lines use the same eight-space indent as the payload's fields around
    // them, so they read as part of that payload.
    if (payload.presentation) appendPresentationText(out, *payload.presentation);
    for (const std::string& line : payload.settings) out.field("        ", "Sets", line);
  }
  return out.take();
}

}  // namespace qb::profiles
