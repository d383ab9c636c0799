/*
 * Picks the identification payloads out of a profile and lets other payloads borrow values from
 * them. initWithProfile fills the list once, and the later methods just read it. Questions asked
 * by UUID go through copyIDPayloadDictForPayload, which returns a copy of the nested
 * PayloadIdentification dictionary; requests for a single value then end in
 * valueFromIdentification, which applies the AuthMethod rule. mergeIDPayload and
 * validateRequiredKeysInPayloadProfile use the same lookup to fill in or check another payload. An
 * unset list and an empty one both match no UUID, but identifcationPayloads() tells them apart.
 */
#include <quorbis/settings/QBIdentificationPayloads.h>

#include <quorbis/profile/QBProfile.h>

#include <atomic>
#include <string>

#include "foundation/log/Log.h"
#include "settings/identification/IdentifierCase.h"

using qb::LogLevel;
using qb::logMessage;
using qb::plist::Array;
using qb::plist::Dictionary;
using qb::plist::Value;

namespace {

// Set by the first init() in the process; exchange tests and sets it in one step, so concurrent
// callers log the message once.
std::atomic<bool> gWarnedOnce{false};

constexpr std::string_view kIdentificationKey = "PayloadIdentification";

}  // namespace

std::shared_ptr<QBIdentificationPayloads> QBIdentificationPayloads::initWithProfile(
    const QBProfile* profile) {
  std::shared_ptr<QBIdentificationPayloads> collector(new QBIdentificationPayloads());
  // Set before the profile is looked at, so a null profile or one without items yields an empty
  // list rather than an unset one.
  collector->identifcationPayloads_.emplace();
  if (profile != nullptr && profile->configurationItems()) {
    for (const Value& item : *profile->configurationItems()) {
      const Dictionary* payload = item.asDictionary();
      if (payload == nullptr) continue;
      const std::string* type = payload->getString("PayloadType");
      // The type must match exactly, letter case included, unlike the UUIDs compared in later
      // lookups.
      if (type != nullptr && *type == kQBIdentificationPayloadType) {
        // The whole payload is kept, not just its identification part, because lookups need its
        // PayloadUUID.
        collector->identifcationPayloads_->push_back(item);
      }
    }
  }
  return collector;
}

// Leaves the list unset, so hasIDPayloads is false and lookups by UUID find nothing.
std::shared_ptr<QBIdentificationPayloads> QBIdentificationPayloads::init() {
  if (!gWarnedOnce.exchange(true)) {
    logMessage(LogLevel::Error,
               "Warning: not using designated initalizer in QBIdentificationPayloads class");
  }
  return std::shared_ptr<QBIdentificationPayloads>(new QBIdentificationPayloads());
}

std::optional<Array> QBIdentificationPayloads::identifcationPayloads() const {
  return identifcationPayloads_;
}

bool QBIdentificationPayloads::hasIDPayloads() const {
  const bool has = identifcationPayloads_ && !identifcationPayloads_->empty();
  logMessage(LogLevel::Debug, "IDPayloads.hasIDPayloads returned = %d", has ? 1 : 0);
  return has;
}

// The first payload whose PayloadUUID matches decides the answer: if its PayloadIdentification is
// missing or not a dictionary, the result is none, and later payloads with the same UUID are not
// tried.
std::optional<Dictionary> QBIdentificationPayloads::copyIDPayloadDictForPayload(
    std::string_view uuid) const {
  if (!identifcationPayloads_) return std::nullopt;
  for (const Value& item : *identifcationPayloads_) {
    const Dictionary* payload = item.asDictionary();
    const std::string* itemUUID = payload ? payload->getString("PayloadUUID") : nullptr;
    if (itemUUID == nullptr || !qb::settings::sameIgnoringCase(*itemUUID, uuid)) continue;
    const Value* identification = payload->find(kIdentificationKey);
    if (identification != nullptr && identification->isDictionary()) {
      return *identification->asDictionary();
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Yields strings only: an absent key, a value of another kind and a null or empty dictionary all
// give none. A request for Password is refused when AuthMethod is "None", even if a password is
// stored.
std::optional<std::string> QBIdentificationPayloads::valueFromIdentification(
    const Dictionary* identification, std::string_view key) const {
  if (identification == nullptr || identification->empty()) return std::nullopt;
  const std::string* method = identification->getString("AuthMethod");
  if (key == "Password" && method != nullptr && *method == "None") {
    logMessage(LogLevel::Failure,
               "IDPayloads.keyValueForIDPayloadType asking for password when the auth method is "
               "set to None");
    return std::nullopt;
  }
  // A string_view need not end in a null character, which %s requires.
  const std::string keyText(key);
  // Logged but not refused: the lookup below still answers for these keys.
  if (key == "AuthMethod" || key == "Prompt" || key == "PromptMessage") {
    logMessage(LogLevel::Failure, "IDPayloads.keyValueForIDPayloadType asking for value to '%s'",
               keyText.c_str());
  }
  const Value* value = identification->find(key);
  if (value != nullptr && value->isString()) return *value->asString();
  logMessage(LogLevel::Failure, "IDPayloads.keyValueForIDPayloadType result is not a string");
  if (value == nullptr) {
    logMessage(LogLevel::Failure, "IDPayloads.keyValueForIDPayloadType returning no value for '%s'",
               keyText.c_str());
  }
  return std::nullopt;
}

std::optional<std::string> QBIdentificationPayloads::keyValueForIDPayloadType(
    std::string_view key, std::string_view uuid) const {
  const std::optional<Dictionary> identification = copyIDPayloadDictForPayload(uuid);
  return valueFromIdentification(identification ? &*identification : nullptr, key);
}

// Accepts a full payload or a bare identification dictionary: without a PayloadIdentification key,
// the argument itself is searched.
std::optional<std::string> QBIdentificationPayloads::keyValueForIDPayloadType(
    std::string_view key, const Dictionary* payload) const {
  if (payload == nullptr) return valueFromIdentification(nullptr, key);
  const Value* nested = payload->find(kIdentificationKey);
  const Dictionary* identification =
      nested != nullptr ? nested->asDictionary() : payload;  // not a dictionary: nothing there
  return valueFromIdentification(identification, key);
}

// False also covers an unknown UUID, an empty identification and a missing AuthMethod, so it does
// not show that a password exists.
bool QBIdentificationPayloads::isPasswordMethodSetToNone(std::string_view uuid) const {
  const std::optional<Dictionary> identification = copyIDPayloadDictForPayload(uuid);
  if (!identification || identification->empty()) return false;
  const std::string* method = identification->getString("AuthMethod");
  if (method == nullptr || *method != "None") return false;
  logMessage(LogLevel::Debug, "IDPayloads.isPasswordSetToNone password auth method is None");
  return true;
}

// The mapping runs from a path in the payload to a key in the identification: {"Server.Login":
// "UserName"} with UserName "ann" sets Login to "ann" inside Server. No identification for the
// UUID gives none, and an empty one gives the payload unchanged. A mapped key that the
// identification lacks leaves the payload's own value in place.
std::optional<Dictionary> QBIdentificationPayloads::mergeIDPayload(
    std::string_view uuid, const Dictionary& payload, const Dictionary& mapping) const {
  logMessage(LogLevel::Debug, "IDPayloads.mergeIDPayload");
  const std::optional<Dictionary> identification = copyIDPayloadDictForPayload(uuid);
  if (!identification) return std::nullopt;
  Dictionary result = payload;
  if (identification->empty()) return result;
  int changed = 0;
  for (const auto& [path, identificationKeyValue] : mapping) {
    const std::string* identificationKey = identificationKeyValue.asString();
    if (identificationKey == nullptr) continue;
    const Value* value = identification->find(*identificationKey);
    if (value == nullptr) continue;
    if (!value->isString()) {
      logMessage(LogLevel::Failure, "IDPayloads.mergeIDPayload %s mapped new key value is not a string",
                 identificationKey->c_str());
      continue;
    }
    ++changed;
    // "Outer.Inner": at most two levels; deeper paths keep their first two parts.
    std::vector<std::string_view> parts;
    std::string_view rest(path);
    for (;;) {
      // Without a dot, substr takes all that is left, so "A" yields one part and "A.B" two. Even
      // an empty path yields one empty part, so parts[0] exists.
      const std::size_t dot = rest.find('.');
      parts.push_back(rest.substr(0, dot));
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    if (parts.size() >= 3) {
      logMessage(LogLevel::Failure,
                 "IDPayloads.mergeIDPayload key level replacement count unsupported; count = %ld",
                 static_cast<long>(parts.size()));
    }
    if (parts.size() == 1) {
      result.set(parts[0], *value);
      continue;
    }
    const Value* outer = payload.find(parts[0]);
    // The outer dictionary has to be in the payload already; none is created for it.
    if (outer == nullptr || !outer->isDictionary()) continue;
    Dictionary inner = *outer->asDictionary();
    inner.set(parts[1], *value);
    result.set(parts[0], std::move(inner));
  }
  logMessage(LogLevel::Debug, "IDPayloads.mergeIDPayload changed count = %d,", changed);
  return result;
}

// Each entry pairs an identification key with a payload key, and the presence of either satisfies
// it; the values are not inspected. Without an identification for the UUID nothing is required and
// the answer is true, while an empty identification leaves the payload to supply the keys.
bool QBIdentificationPayloads::validateRequiredKeysInPayloadProfile(
    const Dictionary& payload, std::string_view uuid, const Dictionary& validation) const {
  const std::optional<Dictionary> identification = copyIDPayloadDictForPayload(uuid);
  if (!identification) return true;
  for (const auto& [identificationKey, payloadKeyValue] : validation) {
    if (identificationKey.empty() || identification->contains(identificationKey)) continue;
    const std::string* payloadKey = payloadKeyValue.asString();
    if (payloadKey != nullptr && payload.contains(*payloadKey)) continue;
    logMessage(LogLevel::Failure, "IDPayloads.validateRequiredKeysInPayloadProfile failed to validate");
    return false;
  }
  return true;
}
