/// \file Payload types the library itself tells apart.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

inline constexpr std::string_view kQBRemovalPasswordPayloadType =
    "com.zorvane.profileRemovalPassword";
/// Custom preferences: "PayloadContent" maps preference domains to their settings.
inline constexpr std::string_view kQBCustomPreferencesPayloadType =
    "com.zorvane.Kestrin.preferences";
inline constexpr std::string_view kQBIdentificationPayloadType =
    "com.zorvane.configurationprofile.identification";
/// Certificates and identities: every type that starts with this.
inline constexpr std::string_view kQBCertificatePayloadTypePrefix = "com.zorvane.security.";

/// Network payloads that may carry 802.1X settings.
inline constexpr std::array<std::string_view, 9> kQB8021XPayloadTypes = {
    "com.zorvane.wifi.managed",
    "com.zorvane.builtinwireless.managed",
    "com.zorvane.firstactiveethernet.managed",
    "com.zorvane.secondactiveethernet.managed",
    "com.zorvane.thirdactiveethernet.managed",
    "com.zorvane.firstethernet.managed",
    "com.zorvane.secondethernet.managed",
    "com.zorvane.thirdethernet.managed",
    "com.zorvane.globalethernet.managed",
};
inline constexpr std::array<std::string_view, 1> kQBVPNPayloadTypes = {"com.zorvane.vpn.managed"};
/// Payloads from which accounts are made.
inline constexpr std::array<std::string_view, 8> kQBAccountsPayloadTypes = {
    "com.zorvane.ews.account",    "com.zorvane.carddav.account",
    "com.zorvane.mail.managed",   "com.zorvane.caldav.account",
    "com.zorvane.jabber.account", "com.zorvane.subnet.account",
    "com.zorvane.gmail.account",  "com.zorvane.instantmessaging.agent",
};

template <std::size_t N>
constexpr bool QBPayloadTypeIsOneOf(std::string_view type,
                                    const std::array<std::string_view, N>& types) {
  return std::find(types.begin(), types.end(), type) != types.end();
}
