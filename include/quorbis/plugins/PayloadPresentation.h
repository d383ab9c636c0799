/// \file What payload plug-ins use to describe their payloads to the user interface that shows a
/// profile before and after installation: the fields the user still has to fill in (through a
/// helper whose work the tools interface does), warnings, key paths that name a nested payload
/// key in one string, and the display-information dictionary of a payload.
///
/// Localized strings come from bundles: a bundle is a folder whose "Resources/<language>" folders
/// hold "<Table>.strings" files (property-list dictionaries from key to text), read under the
/// file-system root in the user's language, else in US English ("en"). The default table is
/// "Localizable". No bundle (null) means the main bundle, the management application's message
/// bundle "/System/Library/Tholos/Kestrin.app".
///
/// The missing-field helper records into a results array in this form, one dictionary per helper
/// (per payload), in the order the helpers were made:
///
///     PayloadUUID, PayloadType   of the payload
///     IconImagePath, IconTitle   from setPayloadIconImagePath:title: (when given)
///     Header, TopPrompt          from setPayloadHeader: and setTopPrompt: (when given)
///     Sections                   array of {"Title": text (absent for fields added before the
///                                first startSection:), "Fields": array of
///                                {"Label", "Key", "Required": bool, "SecureEntry": bool,
///                                 "Options": dictionary (when given)}}
#pragma once

#include <quorbis/foundation/Export.h>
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

/// A bundle of localized string tables, by its path (a system path, resolved under the root).
struct QBBundle {
  std::string path;
};

/// What a missing-field helper does, in the order of its operations. `setPayloadIconImagePath`
/// and the five-argument `addMissingField` are optional: an implementation that has them says so
/// through `respondsToSelector`.
class QB_EXPORT QBProfileMissingFieldHelperProtocol {
 public:
  virtual ~QBProfileMissingFieldHelperProtocol();

  virtual bool isKeyMissing(std::string_view key) = 0;
  virtual void setPayloadIconImagePath(std::string_view path, std::string_view title);
  virtual void setPayloadHeader(std::string_view text) = 0;
  virtual void startSection(std::string_view text) = 0;
  virtual void addMissingField(std::string_view label, std::string_view key, bool isRequired,
                               bool useSecureEntry) = 0;
  /// "addMissingField:forKey:isRequired:useSecureEntry:options:".
  virtual void addMissingFieldWithOptions(std::string_view label, std::string_view key,
                                          bool isRequired, bool useSecureEntry,
                                          const qb::plist::Dictionary* QB_NULLABLE options);
  /// Prepares the helper for `payload` of `profile`, recording into `results`, which must outlive
  /// the helper. False when it cannot.
  virtual bool initForPayload(const qb::plist::Dictionary* QB_NULLABLE payload,
                              const std::shared_ptr<QBProfile>& profile,
                              qb::plist::Array* QB_NULLABLE results) = 0;
  virtual void setTopPrompt(std::string_view text) = 0;

  /// Whether the optional operation of the full selector `selector` is implemented. The base
  /// answers false for both optional operations and true for the others.
  virtual bool respondsToSelector(std::string_view selector) const;
};

namespace qb::tools {
/// The class of the tools interface's missing-field implementation.
struct MissingFieldHelperClass {
  const char* name;
  std::shared_ptr<QBProfileMissingFieldHelperProtocol> (*newInstance)();
};
}  // namespace qb::tools

/// The helper plug-ins use: every call goes to the implementation the tools interface supplies.
class QB_EXPORT QBProfileMissingFieldHelper : public QBProfileMissingFieldHelperProtocol {
 public:
  /// A helper over a new instance of the tools interface's implementation, prepared for `payload`;
  /// none (logged) when the tools interface has no implementation or it cannot be prepared.
  static std::shared_ptr<QBProfileMissingFieldHelper> helperForPayload(
      const qb::plist::Dictionary* QB_NULLABLE payload, const std::shared_ptr<QBProfile>& profile,
      qb::plist::Array* QB_NULLABLE results);
  /// A helper over `impl` (none is logged, and the helper then does nothing).
  static std::shared_ptr<QBProfileMissingFieldHelper> initWithImpl(
      std::shared_ptr<QBProfileMissingFieldHelperProtocol> impl);

  bool isKeyMissing(std::string_view key) override;
  /// Passed on only when the implementation has it.
  void setPayloadIconImagePath(std::string_view path, std::string_view title) override;
  void setPayloadHeader(std::string_view text) override;
  void startSection(std::string_view text) override;
  /// The five-argument form without options.
  void addMissingField(std::string_view label, std::string_view key, bool isRequired,
                       bool useSecureEntry) override;
  /// Passed on when the implementation has it; otherwise options are dropped (logged) and the
  /// field is added with the four-argument form.
  void addMissingFieldWithOptions(std::string_view label, std::string_view key, bool isRequired,
                                  bool useSecureEntry,
                                  const qb::plist::Dictionary* QB_NULLABLE options) override;
  /// Refused: a helper is made by `helperForPayload`. Logged; false.
  bool initForPayload(const qb::plist::Dictionary* QB_NULLABLE payload,
                      const std::shared_ptr<QBProfile>& profile,
                      qb::plist::Array* QB_NULLABLE results) override;
  void setTopPrompt(std::string_view text) override;
  bool respondsToSelector(std::string_view selector) const override;

  explicit QBProfileMissingFieldHelper(std::shared_ptr<QBProfileMissingFieldHelperProtocol> impl);

 private:
  std::shared_ptr<QBProfileMissingFieldHelperProtocol> fImpl;
};

/// Collects the warnings of one payload: {"ProfileUUID": the payload's UUID, "Title", "Message"},
/// each entry only when it has a (non-empty) value.
class QB_EXPORT QBProfileAdditionalWarningsHelper {
 public:
  static std::shared_ptr<QBProfileAdditionalWarningsHelper> helperForPayload(
      const qb::plist::Dictionary* QB_NULLABLE payload, const std::shared_ptr<QBProfile>& profile);
  void addWarningWithTitle(std::string_view title, std::string_view message);
  const qb::plist::Array& warnings() const { return fWarnings; }

 private:
  qb::plist::Array fWarnings;
  std::string fPayloadUUID;
};

/// `keyPath` followed by "." and `key` escaped ("%" as "%25", then "." as "%2E"); only the escaped
/// key when the path is empty. An empty key is added as it is.
QB_EXPORT std::string QBMF_AddDictKeyToKeyPath(std::string_view keyPath, std::string_view key);
/// `keyPath` followed by "." and "#<index>"; only "#<index>" when the path is empty.
QB_EXPORT std::string QBMF_AddArrayIndexToKeyPath(std::string_view keyPath, std::uint64_t index);
/// The components of `keyPath` split at ".", each unescaped ("%2E" to ".", then "%25" to "%");
/// empty components stay, "#" components stay as they are.
QB_EXPORT std::vector<std::string> QBMF_SplitKeyPaths(std::string_view keyPath);
/// Whether `key` is missing from `payload`: a string value when it is empty, any other value when
/// it is absent. No payload is missing everything (logged); an empty key is never missing
/// (logged).
QB_EXPORT bool QBMF_IsKeyMissing(const qb::plist::Dictionary* QB_NULLABLE payload,
                                 std::string_view key);
/// The localized text of `key` in `bundle`'s default table used as a format for `arguments`
/// ("%@", "%s", "%d" and positional "%1$@"); none (logged) when the key has no text.
QB_EXPORT std::optional<std::string> QBMF_GetLocStrFmt(
    const QBBundle* QB_NULLABLE bundle, std::string_view key,
    std::span<const qb::plist::Value> arguments = {});

// Display information, filled into the dictionary a plug-in returns as a payload's details.

/// Sets "GroupedPayloadTypeForUI", "PayloadType_StringsDictBundlePath" (the bundle's path),
/// "PayloadType_StringsDictTable" and "PayloadType_StringsOptions"; an absent value removes its
/// entry.
QB_EXPORT void QBGDI_SetPayloadLocStringsInfo(qb::plist::Dictionary* QB_NULLABLE info,
                                              const std::string* QB_NULLABLE groupedType,
                                              const QBBundle* QB_NULLABLE bundle,
                                              const std::string* QB_NULLABLE table,
                                              const qb::plist::Dictionary* QB_NULLABLE options);
/// Sets "GroupedPayloadTypeForUI", "DescName" and "DescNamePlural", those that are given.
QB_EXPORT void QBGDI_SetSummary(qb::plist::Dictionary* QB_NULLABLE info,
                                const std::string* QB_NULLABLE groupedType,
                                const std::string* QB_NULLABLE name,
                                const std::string* QB_NULLABLE pluralName);
/// Sets "SummaryNote" when the note is not empty.
QB_EXPORT void QBGDI_SetSummaryNote(qb::plist::Dictionary* QB_NULLABLE info, std::string_view note);
/// Sets "Hidden" to true.
QB_EXPORT void QBGDI_RequestPayloadHidden(qb::plist::Dictionary* QB_NULLABLE info);
/// Sets "Title" when the title is not empty.
QB_EXPORT void QBGDI_SetDetailsTitle(qb::plist::Dictionary* QB_NULLABLE info,
                                     std::string_view title);
/// Appends {"Title": title ("" when none), "Value": the value (its printed form when it is not a
/// string), "Style": style (when given)} to "Details"; nothing for an absent or empty value.
QB_EXPORT void QBGDI_AddDetailsRowWithStyle(qb::plist::Dictionary* QB_NULLABLE info,
                                            const std::string* QB_NULLABLE title,
                                            const qb::plist::Value* QB_NULLABLE value,
                                            const std::string* QB_NULLABLE style);
QB_EXPORT void QBGDI_AddDetailsRow(qb::plist::Dictionary* QB_NULLABLE info,
                                   const std::string* QB_NULLABLE title,
                                   const qb::plist::Value* QB_NULLABLE value);
/// The localized text of `key` in `bundle`'s default table; none when the key has none.
QB_EXPORT std::optional<std::string> QBGDI_GetOptLocStr(const QBBundle* QB_NULLABLE bundle,
                                                        std::string_view key);
/// As `QBGDI_GetOptLocStr`, logging a key without text.
QB_EXPORT std::optional<std::string> QBGDI_GetLocStr(const QBBundle* QB_NULLABLE bundle,
                                                     std::string_view key);

/// The presentation of each payload of `profile` for the user `userGUID` ("_computerlevel": the
/// device), from the plug-ins that own the payloads, through the tools interface: one dictionary
/// per payload, in payload order, with "PayloadUUID", "PayloadType" and, from the owning plug-in,
/// "DisplayInformation" (its display details), "MissingFields" (the missing-field results, in the
/// form above) and "Warnings" (its warnings for the installation phase), each when it gave one.
/// None, with `error` set, when the tools interface cannot describe payloads or a plug-in cannot
/// be reached.
QB_EXPORT std::optional<qb::plist::Array> QB_CopyProfilePresentation(
    const std::shared_ptr<QBProfile>& profile, std::string_view userGUID,
    std::optional<JXError>* QB_NULLABLE error);
