/*
 * Turns the caller's views into a request that owns its strings, puts the panel's icon under the
 * file system root, and passes it to the alert service, whose answer is cut down to a button
 * number.
 */
#include "accounts/alerts/ConfirmAlert.h"

#include "platform/alerts/AlertService.h"
#include "platform/base/FileSystemRoot.h"

namespace qb::accounts {
namespace {

std::optional<std::string> text(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  return std::string(*value);
}

}  // namespace

int ConfirmAlertQuery(std::string_view header, std::optional<std::string_view> message,
                      std::string_view defaultButton,
                      std::optional<std::string_view> alternateButton,
                      std::optional<std::string_view> otherButton) {
  platform::alerts::AlertRequest request;
  request.header = std::string(header);
  request.message = text(message);
  request.defaultButton = std::string(defaultButton);
  request.alternateButton = text(alternateButton);
  request.otherButton = text(otherButton);
  request.iconPath = platform::underRoot(kProfilesPanelIconPath);
  // The mask keeps the low two bits, so the result stays within 0 to 3: an answer of 5 becomes 1.
  return platform::alerts::alertService().ask(request) & 3;
}

}  // namespace qb::accounts
