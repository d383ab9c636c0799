// Texts from documents and certificates are outside input: before they reach a terminal or a JSON
// reader they are made safe to show.
#pragma once

#include <string>
#include <string_view>

namespace qb::profiles {

/// `text` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string jsonSafe(std::string_view text);

/// Appends `jsonSafe(text)` as a JSON string literal; text that is already well formed is not
/// copied on the way (listings write thousands of them).
void appendJsonSafeString(std::string& out, std::string_view text);

/// As `jsonSafe`, and with control characters (C0, DEL, C1) shown as "\xNN" or "\u{NN}" escapes,
/// so a name cannot move the cursor, clear the screen or retitle the window.
std::string printable(std::string_view text);

}  // namespace qb::profiles
