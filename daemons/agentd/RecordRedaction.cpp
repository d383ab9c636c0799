/*
 * Blanks the secrets of a stored record before an ordinary caller sees it, and judges a guess at
 * its removal password. Redaction works in place: one Redactor visits the payloads, replaces
 * values through withhold and gathers an entry for each, and finish stores that list once the walk
 * is over. removalPasswordOpens needs the record as stored, because after redaction the password
 * is a data value that no guess matches, not even an empty one.
 */
#include "RecordRedaction.h"

#include <quorbis/profile/PayloadTypes.h>

#include <string>

#include "profile/inspect/Inspection.h"

namespace qb::agentd {
namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;

constexpr std::string_view kPKCS12Type = "com.zorvane.security.pkcs12";

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A certificate payload's content that holds a private key: a PKCS#12 archive always does; any
// other file only when it carries PEM armour for one.
bool carriesPrivateKey(std::string_view type, const Value& content) {
  if (type == kPKCS12Type) return true;
  std::string_view bytes;
  if (const plist::Data* data = content.asData()) {
    bytes = data->view();
  } else if (const std::string* text = content.asString()) {
    bytes = *text;
  } else {
    return false;
  }
  // Searching for the tail of the armour line lets one test match "BEGIN PRIVATE KEY-----", "BEGIN
  // RSA PRIVATE KEY-----" and "BEGIN ENCRYPTED PRIVATE KEY-----", wherever they stand in the file.
  return bytes.find("PRIVATE KEY-----") != std::string_view::npos;
}

class Redactor {
 public:
  explicit Redactor(RecordOwner owner) : owner_(owner) {}

  void payload(Dictionary& payload) {
    const std::string* typeText = payload.getString("PayloadType");
    const std::string type = typeText != nullptr ? *typeText : std::string();
    if (type == kQBRemovalPasswordPayloadType) withhold(payload, payload, "RemovalPassword");
    // The removal password is handled above this test because it is withheld for either owner;
    // what follows applies to SomeoneElse alone.
    if (owner_ == RecordOwner::Caller) return;
    withhold(payload, payload, "Password");
    if (type == kQBIdentificationPayloadType) {
      if (Value* identity = payload.find("PayloadIdentification")) {
        if (Dictionary* values = identity->asDictionary()) {
          withhold(payload, *values, "Password", "PayloadIdentification.Password");
        }
      }
    }
    if (startsWith(type, kQBCertificatePayloadTypePrefix)) {
      const Value* content = payload.find("PayloadContent");
      if (content != nullptr && carriesPrivateKey(type, *content)) {
        withhold(payload, payload, "PayloadContent");
      }
    }
  }

  void finish(Dictionary& record) {
    if (!withheld_.empty()) record.set(kWithheldKey, std::move(withheld_));
  }

 private:
  // `payload` identifies the entry in the list, `holder` is the dictionary that has the value.
  // They differ for the nested identification values, where `name` gives the path to report. A
  // missing key adds no entry.
  void withhold(const Dictionary& payload, Dictionary& holder, std::string_view key,
                std::string_view name = {}) {
    Value* value = holder.find(key);
    if (value == nullptr) return;
    *value = plist::Data();
    Dictionary entry;
    if (const std::string* uuid = payload.getString("PayloadUUID")) entry.set("PayloadUUID", *uuid);
    if (const std::string* type = payload.getString("PayloadType")) entry.set("PayloadType", *type);
    entry.set("Key", std::string(name.empty() ? key : name));
    withheld_.emplace_back(std::move(entry));
  }

  RecordOwner owner_;
  Array withheld_;
};

}  // namespace

bool removalPasswordOpens(const Dictionary& record, std::string_view guess) {
  const Value* stored = nullptr;
  if (const Array* payloads = record.getArray("PayloadContent")) {
    for (const Value& entry : *payloads) {
      const Dictionary* payload = entry.asDictionary();
      const std::string* type = payload != nullptr ? payload->getString("PayloadType") : nullptr;
      if (type != nullptr && *type == kQBRemovalPasswordPayloadType) {
        stored = payload->find("RemovalPassword");
        // The first removal-password payload decides, even when it lacks the key: `stored` then
        // stays null, as if there were no lock.
        break;
      }
    }
  }
  const std::string* text = stored != nullptr ? stored->asString() : nullptr;
  // No payload, no value and empty text all count as no lock: "" opens it, "abc" does not. A value
  // that is not text is opened by no guess.
  if (stored == nullptr || (text != nullptr && text->empty())) return guess.empty();
  return text != nullptr && qb::inspect::constantTimeEquals(*text, guess);
}

void redactForOrdinaryCaller(Dictionary& record, RecordOwner owner) {
  // A record that came in with a list of its own must not pass it off as the agent's.
  record.erase(kWithheldKey);
  Redactor redactor(owner);
  if (Value* content = record.find("PayloadContent")) {
    if (Array* payloads = content->asArray()) {
      for (Value& entry : *payloads) {
        if (Dictionary* payload = entry.asDictionary()) redactor.payload(*payload);
      }
    } else if (Dictionary* single = content->asDictionary()) {
      redactor.payload(*single);
    }
  }
  redactor.finish(record);
}

}  // namespace qb::agentd
