/// \file Which payloads set managed preferences, and what they set: the one rule the agent's
/// recomposition applies when it writes the managed-preference files and the custom-preferences
/// plug-in applies when it checks a payload.
///
/// - A payload whose type names a preference domain ("com.zorvane.dock") contributes its own keys,
///   except those that begin with "Payload", to that domain.
/// - A custom-preferences payload (`kQBCustomPreferencesPayloadType`) contributes its
///   "PayloadContent" dictionary domain by domain: each key a domain name, each value a dictionary
///   of that domain's settings.
/// - Payloads of credentials and of services that their own plug-ins install name no preference
///   domain: their keys (passwords, private keys, shared secrets) must never reach the
///   world-readable preference files.
#pragma once

#include <quorbis/profile/PayloadTypes.h>

#include <cstddef>
#include <string_view>

/// The longest preference-domain name; a domain name is also a file name.
inline constexpr std::size_t kQBMaxPreferenceDomainName = 200;

/// Whether `name` can be a preference domain and so a file name: reverse-DNS form (two or more
/// dot-separated, non-empty labels of letters, digits, "-" and "_"), at most
/// `kQBMaxPreferenceDomainName` bytes.
constexpr bool QBIsPreferenceDomainName(std::string_view name) {
  if (name.empty() || name.size() > kQBMaxPreferenceDomainName) return false;
  std::size_t labels = 0;
  std::size_t labelLength = 0;
  for (const char c : name) {
    if (c == '.') {
      if (labelLength == 0) return false;
      ++labels;
      labelLength = 0;
      continue;
    }
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return false;
    ++labelLength;
  }
  return labelLength != 0 && labels >= 1;
}

/// Whether payloads of `type` hold something other than preferences: credentials, the settings
/// of services their own plug-ins install, and custom preferences (composed domain by domain).
constexpr bool QBPayloadTypeHoldsNoPreferences(std::string_view type) {
  return type == kQBRemovalPasswordPayloadType || type == kQBIdentificationPayloadType ||
         type == kQBCustomPreferencesPayloadType ||
         type.substr(0, kQBCertificatePayloadTypePrefix.size()) ==
             kQBCertificatePayloadTypePrefix ||
         QBPayloadTypeIsOneOf(type, kQB8021XPayloadTypes) ||
         QBPayloadTypeIsOneOf(type, kQBVPNPayloadTypes) ||
         QBPayloadTypeIsOneOf(type, kQBAccountsPayloadTypes);
}

/// Whether payloads of `type` contribute their keys to the domain named `type`.
constexpr bool QBPayloadTypeNamesPreferenceDomain(std::string_view type) {
  return QBIsPreferenceDomainName(type) && !QBPayloadTypeHoldsNoPreferences(type);
}

/// Whether a key of a domain-named payload is a setting it contributes (the payload's own
/// "Payload..." keys describe the payload and are not).
constexpr bool QBIsPreferencePayloadSetting(std::string_view key) {
  return key.substr(0, 7) != "Payload";
}
