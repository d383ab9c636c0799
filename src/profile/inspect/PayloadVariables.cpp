/*
 * Expands variables in payload text through the tools interface, choosing the entry point by what
 * the loaded interface implements. Text passes through unchanged when there is no entry point to
 * call.
 */
#include <quorbis/profile/QBProfile.h>

#include "foundation/log/Log.h"
#include "plugins/tools/ToolsInterface.h"

std::optional<std::string> QB_ExpandPayloadVariables(std::optional<std::string_view> text,
                                                     std::optional<JXError>* error) {
  if (!text) {
    return std::nullopt;  // nothing to expand
  }
  const qb::tools::ToolsInterface& tools = qb::tools::LoadZEVToolsInterface();
  // Preferred because it can report an error; the fallback below leaves `error` untouched.
  if (tools.implements("expandPayloadVariables:error:")) {
    return tools.expandPayloadVariables(*text, error);
  }
  if (tools.implements("expandPayloadVariables:")) {
    qb::logMessage(
        qb::LogLevel::Debug,
        "QB_ExpandPayloadVariables tools interface has no expandPayloadVariables:error:, "
        "using expandPayloadVariables:");
    return tools.expandPayloadVariables(*text);
  }
  qb::logMessage(
      qb::LogLevel::Failure,
      "QB_ExpandPayloadVariables expandPayloadVariables: is not implemented by the tools "
      "interface, string left unexpanded");
  return std::string(*text);
}

std::optional<std::string> QB_ExpandPayloadVariablesDidChange(std::optional<std::string_view> text,
                                                              bool* changed,
                                                              std::optional<JXError>* error) {
  std::optional<std::string> expanded = QB_ExpandPayloadVariables(text, error);
  // An expansion that yields nothing counts as a change when there was text. Absent text is no
  // change, so `changed` is written on every call that supplies it.
  if (changed != nullptr) {
    *changed = text.has_value() && (!expanded || *expanded != *text);
  }
  return expanded;
}
