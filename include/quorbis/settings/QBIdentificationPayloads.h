/// \file The identification payloads of one profile: a user's identity (name, password, how the
/// password is obtained, prompts) given once, for the other payloads of the same profile to use.
///
/// An identification payload has "PayloadType" "com.zorvane.configurationprofile.identification",
/// a "PayloadUUID" and a "PayloadIdentification" dictionary of identity values. UUIDs are matched
/// without regard to letter case. Nothing here changes the profile; results are copies.
#pragma once

#include <quorbis/foundation/Export.h>
#include <quorbis/foundation/PlistValue.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QBProfile;

inline constexpr std::string_view kQBIdentificationPayloadType =
    "com.zorvane.configurationprofile.identification";

class QB_EXPORT QBIdentificationPayloads {
 public:
  /// A collector of the identification payloads of `profile`, in payload order (none for a null
  /// profile).
  static std::shared_ptr<QBIdentificationPayloads> initWithProfile(
      const QBProfile* QB_NULLABLE profile);
  /// A collector without a list: every query answers none or false. The first one made in a
  /// process logs a warning.
  static std::shared_ptr<QBIdentificationPayloads> init();

  /// The identification payloads found, or none for a collector made with `init`.
  std::optional<qb::plist::Array> identifcationPayloads() const;

  /// True when at least one identification payload was found.
  bool hasIDPayloads() const;

  /// A copy of the "PayloadIdentification" dictionary of the first identification payload whose
  /// UUID is `uuid`; none when there is no such payload or its value is not a dictionary.
  std::optional<qb::plist::Dictionary> copyIDPayloadDictForPayload(std::string_view uuid) const;

  /// The string value of `key` in the identification payload `uuid`; none when the value is
  /// absent or not a string, and for "Password" when "AuthMethod" is "None".
  std::optional<std::string> keyValueForIDPayloadType(std::string_view key,
                                                      std::string_view uuid) const;
  /// The same, from `payload`'s "PayloadIdentification" when it has one, else from `payload`
  /// itself as the identification dictionary.
  std::optional<std::string> keyValueForIDPayloadType(
      std::string_view key, const qb::plist::Dictionary* QB_NULLABLE payload) const;

  /// True when the identification payload `uuid` has values and its "AuthMethod" is "None".
  bool isPasswordMethodSetToNone(std::string_view uuid) const;

  /// A copy of `payload` with identification values merged in: for every entry of `mapping`
  /// (payload key path "Key" or "Outer.Inner" to identification key), the identification string
  /// value is stored at that path. Only the paths the mapping names change; a two-level path
  /// changes only a dictionary the payload already has; a value that is not a string changes
  /// nothing. None when the payload `uuid` has no identification dictionary.
  std::optional<qb::plist::Dictionary> mergeIDPayload(std::string_view uuid,
                                                      const qb::plist::Dictionary& payload,
                                                      const qb::plist::Dictionary& mapping) const;

  /// True when every entry of `validation` (identification key to payload key) is satisfied:
  /// its identification key is empty or present in the identification payload `uuid`, or the
  /// payload has its key. Also true when `uuid` names no identification dictionary.
  bool validateRequiredKeysInPayloadProfile(const qb::plist::Dictionary& payload,
                                            std::string_view uuid,
                                            const qb::plist::Dictionary& validation) const;

 private:
  QBIdentificationPayloads() = default;
  std::optional<std::string> valueFromIdentification(const qb::plist::Dictionary* identification,
                                                     std::string_view key) const;

  std::optional<qb::plist::Array> identifcationPayloads_;
};
