/*
 * Builds the texts and dictionaries that describe a profile payload to a user: missing-field
 * prompts, warnings, key paths, localized strings and display information. The missing-field
 * helper wraps an implementation obtained from the tools interface and forwards to it, asking
 * respondsToSelector before it uses either of the two optional methods. The QBGDI functions that
 * take an info dictionary edit it in place and do nothing when it is null. Text lookups share one
 * helper, which falls back to the message bundle when the caller gives none.
 */
#include <quorbis/plugins/PayloadPresentation.h>
#include <quorbis/profile/QBProfile.h>

#include "foundation/errors/MessageTables.h"
#include "foundation/log/Log.h"
#include "plugins/tools/ToolsInterface.h"

namespace {

namespace plist = qb::plist;
using qb::LogLevel;
using qb::logMessage;

constexpr std::string_view kDefaultTable = "Localizable";
constexpr std::string_view kIconSelector = "setPayloadIconImagePath:title:";
constexpr std::string_view kOptionsSelector =
    "addMissingField:forKey:isRequired:useSecureEntry:options:";

std::string bundlePath(const QBBundle* bundle) {
  return bundle != nullptr ? bundle->path : std::string(qb::detail::kMessageBundlePath);
}

// For log lines only: unlike bundlePath, it shows a null bundle as "NULL" instead of naming the
// fallback.
std::string bundleName(const QBBundle* bundle) {
  return bundle != nullptr ? bundle->path : std::string("NULL");
}

// An empty key is answered here as not found, without a lookup in the tables.
std::optional<std::string> lookUp(const QBBundle* bundle, std::string_view key) {
  if (key.empty()) return std::nullopt;
  return qb::detail::localizedString(bundlePath(bundle), kDefaultTable, key);
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again: "%" to "%25" turns "5%" into "5%25" and stops. `from` must not be empty, as an
  // empty text matches at every position and the loop would not end.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

// A value with nothing in it: an empty string, data, array or dictionary.
bool isEmpty(const plist::Value& value) {
  if (const std::string* text = value.asString()) return text->empty();
  if (const plist::Data* data = value.asData()) return data->empty();
  if (const plist::Array* array = value.asArray()) return array->empty();
  if (const plist::Dictionary* dictionary = value.asDictionary()) return dictionary->empty();
  // Numbers, booleans and other scalar values count as content, so a 0 or a false still gets its
  // details row.
  return false;
}

// No value means the key is erased, so an entry left by an earlier call does not survive.
void setOrRemove(plist::Dictionary* info, std::string_view key, std::optional<plist::Value> value) {
  if (value) {
    info->set(key, std::move(*value));
  } else {
    info->erase(key);
  }
}

}  // namespace

// ----- the missing-field helper

QBProfileMissingFieldHelperProtocol::~QBProfileMissingFieldHelperProtocol() = default;

// Does nothing by default, which matches the base respondsToSelector denying this selector.
void QBProfileMissingFieldHelperProtocol::setPayloadIconImagePath(std::string_view,
                                                                  std::string_view) {}

// The default drops the options and falls back on the plain form, which every implementation has
// to offer.
void QBProfileMissingFieldHelperProtocol::addMissingFieldWithOptions(std::string_view label,
                                                                     std::string_view key,
                                                                     bool isRequired,
                                                                     bool useSecureEntry,
                                                                     const plist::Dictionary*) {
  addMissingField(label, key, isRequired, useSecureEntry);
}

// Denies just the two optional methods. An implementation that overrides one of them must override
// this too, or the wrapper will never call its version.
bool QBProfileMissingFieldHelperProtocol::respondsToSelector(std::string_view selector) const {
  return selector != kIconSelector && selector != kOptionsSelector;
}

QBProfileMissingFieldHelper::QBProfileMissingFieldHelper(
    std::shared_ptr<QBProfileMissingFieldHelperProtocol> impl)
    : fImpl(std::move(impl)) {}

// Gets an implementation in steps: the tools must offer the class, the class must make an
// instance, and the instance must accept the payload. A failure at any step ends in the same log
// line and a null result, so callers have to check for null.
std::shared_ptr<QBProfileMissingFieldHelper> QBProfileMissingFieldHelper::helperForPayload(
    const plist::Dictionary* payload, const std::shared_ptr<QBProfile>& profile,
    plist::Array* results) {
  const qb::tools::ToolsInterface& tools = qb::tools::LoadZEVToolsInterface();
  // Whether the tools offer the method is asked first; if they don't, the null class leads to the
  // common failure path below.
  const qb::tools::MissingFieldHelperClass* helperClass =
      tools.implements("missingFieldHelperClass") ? tools.missingFieldHelperClass() : nullptr;
  if (helperClass != nullptr && helperClass->newInstance != nullptr) {
    std::shared_ptr<QBProfileMissingFieldHelperProtocol> impl = helperClass->newInstance();
    if (impl != nullptr && impl->initForPayload(payload, profile, results)) {
      return initWithImpl(std::move(impl));
    }
  }
  logMessage(LogLevel::SystemError, "QBProfileMissingFieldHelperProtocol implementor not found.");
  return nullptr;
}

// A null implementation is logged but still wrapped. The result is a usable object whose
// forwarding methods do nothing, because each checks fImpl first.
std::shared_ptr<QBProfileMissingFieldHelper> QBProfileMissingFieldHelper::initWithImpl(
    std::shared_ptr<QBProfileMissingFieldHelperProtocol> impl) {
  if (impl == nullptr)
    logMessage(LogLevel::Failure, "-[QBProfileMissingFieldHelper initWithImpl:NULL]");
  return std::make_shared<QBProfileMissingFieldHelper>(std::move(impl));
}

// Without an implementation no key is reported as missing.
bool QBProfileMissingFieldHelper::isKeyMissing(std::string_view key) {
  return fImpl != nullptr && fImpl->isKeyMissing(key);
}

void QBProfileMissingFieldHelper::setPayloadIconImagePath(std::string_view path,
                                                          std::string_view title) {
  // The icon is optional, so it is dropped without a log line when the implementation does not
  // take one.
  if (fImpl != nullptr && fImpl->respondsToSelector(kIconSelector)) {
    fImpl->setPayloadIconImagePath(path, title);
  }
}

void QBProfileMissingFieldHelper::setPayloadHeader(std::string_view text) {
  if (fImpl != nullptr) fImpl->setPayloadHeader(text);
}

void QBProfileMissingFieldHelper::startSection(std::string_view text) {
  if (fImpl != nullptr) fImpl->startSection(text);
}

// Goes through the form with options, so that the choice between the implementation's two methods
// is made in one place.
void QBProfileMissingFieldHelper::addMissingField(std::string_view label, std::string_view key,
                                                  bool isRequired, bool useSecureEntry) {
  addMissingFieldWithOptions(label, key, isRequired, useSecureEntry, nullptr);
}

void QBProfileMissingFieldHelper::addMissingFieldWithOptions(std::string_view label,
                                                             std::string_view key, bool isRequired,
                                                             bool useSecureEntry,
                                                             const plist::Dictionary* options) {
  if (fImpl == nullptr) return;
  // The fuller method is preferred even when `options` is null; the plain one serves
  // implementations that deny the selector.
  if (fImpl->respondsToSelector(kOptionsSelector)) {
    fImpl->addMissingFieldWithOptions(label, key, isRequired, useSecureEntry, options);
    return;
  }
  // Logged only when options were really given, since otherwise the plain form below loses
  // nothing. The field is added either way.
  if (options != nullptr) {
    logMessage(LogLevel::SystemError,
               "ZEVTools version too old to support -addMissingField:options:");
  }
  fImpl->addMissingField(label, key, isRequired, useSecureEntry);
}

// The wrapper receives an implementation that helperForPayload has already initialized, so a call
// here is a caller's mistake: it is logged and refused.
bool QBProfileMissingFieldHelper::initForPayload(const plist::Dictionary*,
                                                 const std::shared_ptr<QBProfile>&, plist::Array*) {
  logMessage(LogLevel::Failure,
             "-[QBProfileMissingFieldHelper initForPayload] should not be called");
  return false;
}

void QBProfileMissingFieldHelper::setTopPrompt(std::string_view text) {
  if (fImpl != nullptr) fImpl->setTopPrompt(text);
}

// The wrapper accepts every selector because it checks the implementation's support itself and
// copes when that is lacking.
bool QBProfileMissingFieldHelper::respondsToSelector(std::string_view) const { return true; }

// ----- warnings

std::shared_ptr<QBProfileAdditionalWarningsHelper>
QBProfileAdditionalWarningsHelper::helperForPayload(const plist::Dictionary* payload,
                                                    const std::shared_ptr<QBProfile>&) {
  auto helper = std::make_shared<QBProfileAdditionalWarningsHelper>();
  // A null payload or one without the key leaves the UUID empty, and the warnings then carry none.
  if (const std::string* uuid = payload != nullptr ? payload->getString("PayloadUUID") : nullptr) {
    helper->fPayloadUUID = *uuid;
  }
  return helper;
}

// Empty parts are left out rather than stored as empty strings, so readers of a warning must
// expect any of its keys to be absent. The warning is appended even if nothing was set.
void QBProfileAdditionalWarningsHelper::addWarningWithTitle(std::string_view title,
                                                            std::string_view message) {
  plist::Dictionary warning;
  if (!fPayloadUUID.empty()) warning.set("ProfileUUID", fPayloadUUID);
  if (!title.empty()) warning.set("Title", std::string(title));
  if (!message.empty()) warning.set("Message", std::string(message));
  fWarnings.emplace_back(std::move(warning));
}

// ----- key paths

std::string QBMF_AddDictKeyToKeyPath(std::string_view keyPath, std::string_view key) {
  std::string escaped(key);
  // The percent sign must be escaped first, or the one in "%2E" would be escaped in turn. The key
  // "a.b%" becomes "a.b%25" and then "a%2Eb%25", which leaves a bare dot to mean a separator only.
  replaceAll(escaped, "%", "%25");
  replaceAll(escaped, ".", "%2E");
  if (keyPath.empty()) return escaped;
  return std::string(keyPath) + "." + escaped;
}

// Marks an index with "#" to set it apart from a dictionary key: index 2 under "Items" gives
// "Items.#2", and under an empty path just "#2".
std::string QBMF_AddArrayIndexToKeyPath(std::string_view keyPath, std::uint64_t index) {
  const std::string component = "#" + std::to_string(index);
  if (keyPath.empty()) return component;
  return std::string(keyPath) + "." + component;
}

// Undoes the two functions above: "a%2Eb.#0" splits into "a.b" and "#0". The result always has at
// least one component; an empty path gives a single empty one, and "a." gives "a" and an empty
// one.
std::vector<std::string> QBMF_SplitKeyPaths(std::string_view keyPath) {
  std::vector<std::string> components;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = keyPath.find('.', start);
    // When no dot is left, npos serves as the length and takes the rest of the path.
    std::string component(keyPath.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (!component.empty() && component.front() != '#') {
      // The reverse of the escaping order. The key "%2E" is stored as "%252E"; decoding "%25"
      // first would make that "%2E" and then wrongly a dot. Index components such as "#0" hold no
      // escapes and are passed over.
      replaceAll(component, "%2E", ".");
      replaceAll(component, "%25", "%");
    }
    components.push_back(std::move(component));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return components;
}

// The two bad inputs get opposite answers: with no payload the key counts as missing, while an
// empty key does not. An empty string counts as missing, but an empty array or dictionary counts
// as present, unlike in isEmpty.
bool QBMF_IsKeyMissing(const plist::Dictionary* payload, std::string_view key) {
  if (payload == nullptr) {
    logMessage(LogLevel::Failure, "QBMF_IsKeyMissing: Payload is NULL");
    return true;
  }
  if (key.empty()) {
    logMessage(LogLevel::Failure, "QBMF_IsKeyMissing: Key is missing");
    return false;
  }
  const plist::Value* value = payload->find(key);
  if (value == nullptr) return true;
  if (const std::string* text = value->asString()) return text->empty();
  return false;
}

std::optional<std::string> QBMF_GetLocStrFmt(const QBBundle* bundle, std::string_view key,
                                             std::span<const plist::Value> arguments) {
  // A translation that is itself the marker of a missing text counts as missing.
  std::optional<std::string> format = lookUp(bundle, key);
  if (!format || *format == "!Missing>") {
    logMessage(LogLevel::Failure, "Unable to find localized string for key: %s in bundle: %s",
               key.empty() ? "NULL" : std::string(key).c_str(), bundleName(bundle).c_str());
    return std::nullopt;
  }
  // The formatter takes pointers, and these point into the caller's `arguments`, so they hold only
  // for this call.
  std::vector<const plist::Value*> pointers;
  for (const plist::Value& each : arguments) pointers.push_back(&each);
  return qb::detail::formatMessage(*format, pointers, qb::detail::userMessageLocale());
}

// ----- display information

void QBGDI_SetPayloadLocStringsInfo(plist::Dictionary* info, const std::string* groupedType,
                                    const QBBundle* bundle, const std::string* table,
                                    const plist::Dictionary* options) {
  // All four entries are rewritten on each call: a null argument erases its key. QBGDI_SetSummary
  // differs in that null there leaves the present entry alone.
  if (info == nullptr) return;
  auto text = [](const std::string* value) {
    return value != nullptr ? std::optional<plist::Value>(*value) : std::nullopt;
  };
  setOrRemove(info, "GroupedPayloadTypeForUI", text(groupedType));
  setOrRemove(info, "PayloadType_StringsDictBundlePath",
              bundle != nullptr ? std::optional<plist::Value>(bundle->path) : std::nullopt);
  setOrRemove(info, "PayloadType_StringsDictTable", text(table));
  setOrRemove(info, "PayloadType_StringsOptions",
              options != nullptr ? std::optional<plist::Value>(*options) : std::nullopt);
}

void QBGDI_SetSummary(plist::Dictionary* info, const std::string* groupedType,
                      const std::string* name, const std::string* pluralName) {
  // A null argument keeps what is stored, so a later call can add the plural name without
  // repeating the others.
  if (info == nullptr) return;
  if (groupedType != nullptr) info->set("GroupedPayloadTypeForUI", *groupedType);
  if (name != nullptr) info->set("DescName", *name);
  if (pluralName != nullptr) info->set("DescNamePlural", *pluralName);
}

void QBGDI_SetSummaryNote(plist::Dictionary* info, std::string_view note) {
  if (info != nullptr && !note.empty()) info->set("SummaryNote", std::string(note));
}

void QBGDI_RequestPayloadHidden(plist::Dictionary* info) {
  if (info != nullptr) info->set("Hidden", true);
}

void QBGDI_SetDetailsTitle(plist::Dictionary* info, std::string_view title) {
  if (info != nullptr && !title.empty()) info->set("Title", std::string(title));
}

void QBGDI_AddDetailsRowWithStyle(plist::Dictionary* info, const std::string* title,
                                  const plist::Value* value, const std::string* style) {
  // A value that is absent or empty adds no row, so callers can pass optional settings without
  // checking them first.
  if (info == nullptr || value == nullptr || isEmpty(*value)) return;
  plist::Dictionary row;
  row.set("Title", title != nullptr ? *title : std::string());
  // A string is stored as it is; other kinds are turned into text by describeValue. The row's
  // value is therefore always a string.
  row.set("Value",
          value->asString() != nullptr ? *value->asString() : qb::detail::describeValue(*value));
  if (style != nullptr) row.set("Style", *style);
  plist::Value* details = info->find("Details");
  // The array is made on the first row. An entry under "Details" that is not an array is replaced,
  // which makes the asArray call below valid.
  if (details == nullptr || details->asArray() == nullptr) {
    details = &info->set("Details", plist::Array());
  }
  details->asArray()->emplace_back(std::move(row));
}

void QBGDI_AddDetailsRow(plist::Dictionary* info, const std::string* title,
                         const plist::Value* value) {
  QBGDI_AddDetailsRowWithStyle(info, title, value, nullptr);
}

// The quiet lookup, for texts that may well be absent: a translation equal to the marker below
// counts as none, and nothing is logged.
std::optional<std::string> QBGDI_GetOptLocStr(const QBBundle* bundle, std::string_view key) {
  std::optional<std::string> text = lookUp(bundle, key);
  if (text && *text == "\t\nMissing\r") return std::nullopt;
  return text;
}

// Same lookup as QBGDI_GetOptLocStr, but for texts that ought to exist, so a miss is logged. It
// still returns nothing, and the caller must supply its own fallback.
std::optional<std::string> QBGDI_GetLocStr(const QBBundle* bundle, std::string_view key) {
  std::optional<std::string> text = QBGDI_GetOptLocStr(bundle, key);
  if (!text) {
    logMessage(LogLevel::Failure, "Unable to find localized string for key: %s in bundle: %s",
               std::string(key).c_str(), bundleName(bundle).c_str());
  }
  return text;
}

// ----- presentation through the tools interface

std::optional<plist::Array> QB_CopyProfilePresentation(const std::shared_ptr<QBProfile>& profile,
                                                       std::string_view userGUID,
                                                       std::optional<JXError>* error) {
  // The work is left to the tools; when they lack the method, the caller gets an error rather than
  // an empty presentation.
  const qb::tools::ToolsInterface& tools = qb::tools::LoadZEVToolsInterface();
  if (!tools.implements("copyPresentationOfProfile:forUserGUID:returningError:")) {
    qb::setError(error,
                 JXError::JXErrorWithDomain(
                     "Quorbis", -99, "the tools interface cannot describe payloads", std::nullopt));
    return std::nullopt;
  }
  return tools.copyPresentationOfProfile(profile, userGUID, error);
}
