/// \file The library's error value, its constructors and inspection operations, and the lookup of
/// localized and US-English message texts.
///
/// A `JXError` is a value: a domain, a signed code, a user-info dictionary of property-list values
/// and, as its own member, the underlying error it was caused by. Copies are cheap (the underlying
/// chain is shared and immutable) and compare by value, causes included. "An error or none" is
/// `std::optional<JXError>`; an optional out-error parameter is a pointer to such a slot, written
/// only through `qb::setError`.
#pragma once

#include <quorbis/foundation/Export.h>
#include <quorbis/foundation/PlistValue.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// User-info keys of the three standard entries. They are plain dictionary entries, so they travel
// with the user info; the underlying error is the exception: it lives beside the dictionary.
inline constexpr std::string_view JXLocalizedDescriptionKey = "JXLocalizedDescription";
inline constexpr std::string_view JXLocalizedRecoverySuggestionKey =
    "JXLocalizedRecoverySuggestion";
/// Names the underlying error where a user info is flattened (transfer, printing).
inline constexpr std::string_view JXUnderlyingErrorKey = "JXUnderlyingError";

// User-info keys set by the constructors.
inline constexpr std::string_view JXUSEnglishDescriptionKey = "USEnglishDescription";
inline constexpr std::string_view JXUSEnglishSuggestionKey = "USEnglishSuggestion";
inline constexpr std::string_view JXDescriptionParametersKey = "descriptionParameters";
inline constexpr std::string_view JXIsPrimaryKey = "isPrimary";

/// The key of the error type entry, and its four values.
inline constexpr std::string_view JXErrorTypeKey = "JXErrorType";
inline constexpr std::string_view JXErrorTypeFatal = "JXFatalError";
inline constexpr std::string_view JXErrorTypeRetryable = "JXRetryableError";
inline constexpr std::string_view JXErrorTypeNeedsRetry = "JXNeedsRetryError";
inline constexpr std::string_view JXErrorTypeSkippable = "JXSkippableError";

/// The domain of errors of the cloud-configuration service.
inline constexpr std::string_view JXCloudConfigurationErrorDomain =
    "JXCloudConfigurationErrorDomain";

namespace qb::archive {
class ObjectDictionary;
}

class QB_EXPORT JXError {
 public:
  /// An error with exactly these parts; nothing is looked up or added.
  JXError(std::string domain, std::int64_t code, qb::plist::Dictionary userInfo = {},
          std::shared_ptr<const JXError> underlyingError = nullptr);
  // Out of line: a long underlying chain is released in a loop, not by recursion.
  ~JXError();
  JXError(const JXError&);
  JXError(JXError&&) noexcept;
  JXError& operator=(const JXError&);
  JXError& operator=(JXError&&) noexcept;

  // The constructors of the error helpers. A description array holds the localized text (element
  // 0), the US-English text or the null placeholder (element 1), then the description parameters.
  // An absent array, or one of fewer than two elements, gives the "UNKNOWN_ERROR" texts. Pass
  // `std::nullopt` (not `nullptr`) for an absent error type or suggestion.

  /// The given text as localized description, without a US-English one.
  static JXError JXErrorWithDomain(std::string_view domain, std::int64_t code,
                                   std::string_view description,
                                   std::optional<std::string_view> errorType);
  /// A null text would be read as a C string; name the absent array with `std::nullopt` instead.
  static JXError JXErrorWithDomain(std::string_view domain, std::int64_t code, std::nullptr_t,
                                   std::optional<std::string_view> errorType) = delete;
  static JXError JXErrorWithDomain(std::string_view domain, std::int64_t code,
                                   std::optional<qb::plist::Array> descriptionArray,
                                   std::optional<std::string_view> errorType);
  /// Without a suggestion, the recovery suggestion is taken from the underlying error: from the
  /// primary error down its chain when there is one, else from the underlying error itself.
  static JXError JXErrorWithDomain(std::string_view domain, std::int64_t code,
                                   std::optional<qb::plist::Array> descriptionArray,
                                   std::shared_ptr<const JXError> underlyingError,
                                   std::optional<std::string_view> errorType);
  /// The full constructor. With a suggestion, it and `USEnglishSuggestion` are stored as given;
  /// without one, `USEnglishSuggestion` is ignored and the suggestion comes from the underlying
  /// error as above.
  static JXError JXErrorWithDomain(std::string_view domain, std::int64_t code,
                                   std::optional<qb::plist::Array> descriptionArray,
                                   std::optional<std::string_view> suggestion,
                                   std::optional<std::string_view> USEnglishSuggestion,
                                   std::shared_ptr<const JXError> underlyingError,
                                   std::optional<std::string_view> errorType);

  const std::string& domain() const { return domain_; }
  std::int64_t code() const { return code_; }
  /// Every entry but the underlying error.
  const qb::plist::Dictionary& userInfo() const { return userInfo_; }
  /// The error this one was caused by, or null.
  const std::shared_ptr<const JXError>& underlyingError() const { return underlying_; }

  /// An error whose user info may also hold objects that are not property-list values (a URL, a
  /// set, an object known only by its description; see `ArchiveObject.h`). `userInfo()` holds the
  /// entries that are property-list values; `objectUserInfo()` gives them all. An error under
  /// `JXUnderlyingErrorKey` becomes the underlying error when none is given.
  static JXError withObjectUserInfo(std::string domain, std::int64_t code,
                                    const qb::archive::ObjectDictionary& userInfo,
                                    std::shared_ptr<const JXError> underlyingError = nullptr);
  /// The whole user info as objects: the entries of `userInfo()`, the entries that are not
  /// property-list values, and the underlying error under `JXUnderlyingErrorKey`.
  qb::archive::ObjectDictionary objectUserInfo() const;

  /// The localized description entry when it is a string; otherwise a generic text naming the
  /// domain and code. Never empty.
  std::string localizedDescription() const;
  /// The localized recovery suggestion entry, or nothing when it is absent or not a string.
  std::optional<std::string> localizedRecoverySuggestion() const;

  /// A multi-line text with every part of the error, its whole underlying chain included.
  std::string JXVerboseDescription() const;
  /// The first error down the underlying chain (this error excluded) whose "isPrimary" entry is a
  /// true number or boolean, or null.
  std::shared_ptr<const JXError> JXFindPrimaryError() const;
  /// The same error with "isPrimary" set to true in its user info.
  JXError JXCopyAsPrimaryError() const;
  /// True when this error or one down its underlying chain has exactly this domain and code.
  bool JXContainsErrorDomain(std::string_view domain, std::int64_t code) const;
  /// The "USEnglishDescription", "USEnglishSuggestion" and "JXErrorType" entries, or nothing when
  /// absent or not a string.
  std::optional<std::string> JXUSEnglishDescription() const;
  std::optional<std::string> JXUSEnglishSuggestion() const;
  std::optional<std::string> JXErrorType() const;

  /// Same domain, code and user info, and equal underlying errors (compared by value).
  bool operator==(const JXError& other) const;

 private:
  std::string domain_;
  std::int64_t code_ = 0;
  qb::plist::Dictionary userInfo_;
  std::shared_ptr<const JXError> underlying_;
  // The whole user info as objects, in its order, when some entry is not a property-list value
  // (`userInfo_` then holds only the entries that are); null otherwise.
  std::shared_ptr<const qb::archive::ObjectDictionary> objects_;
};

/// The text of `key` in the "Errors" table of the message bundle, in the user's language; the key
/// itself when the table has no entry (or there is no table).
QB_EXPORT std::string JXLocalizedErrorString(std::string_view key);
/// The text of `key` in the US-English errors dictionary; the key itself when there is no entry
/// or no dictionary.
QB_EXPORT std::string JXUSEnglishErrorString(std::string_view key);

/// A description array for the constructors: the localized text of `key` and its US-English text,
/// each with `arguments` substituted for its "%@" (or "%1$@"...) placeholders, then the arguments
/// themselves. Table texts are the only formats; an argument's text is never read as one, and a
/// placeholder without an argument prints "(null)".
QB_EXPORT qb::plist::Array JXErrorArray(std::string_view key, qb::plist::Array arguments = {});

/// The user info of a library error code: one entry, the localized description. Codes of the
/// library's table give their message ("ErrorStrings" table of the library's bundle, or the key
/// itself when the table lacks it), filled with `first` and `second` where the message takes
/// arguments; every other code gives "Error = <code>".
QB_EXPORT qb::plist::Dictionary MakeErrDict(std::int32_t code,
                                            std::optional<qb::plist::Value> first = std::nullopt,
                                            std::optional<qb::plist::Value> second = std::nullopt);

namespace qb {

/// The one writer of an optional error slot: stores `error` when `slot` is given, else does
/// nothing.
inline void setError(std::optional<JXError>* slot, JXError error) {
  if (slot != nullptr) {
    *slot = std::move(error);
  }
}

}  // namespace qb
