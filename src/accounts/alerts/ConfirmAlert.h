// A modal caution alert with up to three buttons.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qb::accounts {

/// Where the profiles settings panel keeps its icon, as the system names it.
inline constexpr std::string_view kProfilesPanelIconPath =
    "/usr/share/quorbis/icons/quorbis-profiles.png";

/// Shows the alert through the alert service and blocks until it is answered: 0 for the default
/// button, 1 for the alternate, 2 for the other, 3 when no button was chosen (also when there is
/// no way to ask). Callers take 0 as confirmation and every other answer as a refusal.
int ConfirmAlertQuery(std::string_view header, std::optional<std::string_view> message,
                      std::string_view defaultButton,
                      std::optional<std::string_view> alternateButton = std::nullopt,
                      std::optional<std::string_view> otherButton = std::nullopt);

}  // namespace qb::accounts
