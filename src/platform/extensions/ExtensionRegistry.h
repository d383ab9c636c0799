// The registry of installed app extensions. Linux keeps none of this shape, so the system defines
// its own: one property-list descriptor per extension,
//
//   system    /usr/share/quorbis/extensions/<any name>.plist
//   per user  <home>/.local/share/quorbis/extensions/<any name>.plist
//
// each a dictionary: "Identifier" (string, required), "FirstRegisteredIdentifier" (string),
// "DisplayName" (string), "ExtensionPoint" (string: the extension point it plugs into),
// "Location" (string: the extension's folder, the system's path). The desktop shell's own
// extensions are listed too, from "metadata.json" in each folder of
//
//   /usr/share/gnome-shell/extensions/   and   <home>/.local/share/gnome-shell/extensions/
//
// with "uuid" as the identifier, "name" as the display name and kShellExtensionPoint as their
// extension point. Every path is resolved under the file-system root. A descriptor that does not
// decode, is a link, or could have been changed by anyone but the super-user (or, in a user's
// folder, that user) is left out, and named among the listing's problems for the caller to log; so
// is a folder that fails the same checks. A folder that does not exist is no problem.
#pragma once

#include <quorbis/foundation/Expected.h>
#include <quorbis/foundation/PlistValue.h>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace qb::platform {

/// The extension point of the desktop shell's extensions.
inline constexpr std::string_view kShellExtensionPoint = "org.gnome.shell.extensions";
/// The key of the extension point in an extension's attributes.
inline constexpr std::string_view kExtensionPointAttribute = "HXExtensionPointIdentifier";

struct InstalledExtension {
  std::string identifier;
  std::optional<std::string> firstRegisteredIdentifier;
  std::string displayName;
  /// Holds kExtensionPointAttribute when the extension names its point.
  plist::Dictionary attributes;
  std::string location;
  bool operator==(const InstalledExtension&) const = default;
};

/// A descriptor's bytes as an extension; none when they are not a dictionary with a non-empty
/// "Identifier", or a present key has the wrong kind.
std::optional<InstalledExtension> decodeExtensionDescriptor(std::span<const std::uint8_t> bytes);
/// A shell extension's "metadata.json" (a JSON object with string "uuid" and "name"); none when it
/// is not one. `location` is the extension's folder.
std::optional<InstalledExtension> decodeShellExtensionMetadata(std::span<const std::uint8_t> bytes,
                                                               std::string location);

struct ExtensionListing {
  std::vector<InstalledExtension> extensions;
  /// What was left out, and why: "<path>: <reason>".
  std::vector<std::string> problems;
};

class ExtensionRegistry {
 public:
  virtual ~ExtensionRegistry() = default;
  /// Every extension installed for the user `uid`: the system's, then the user's; the shell's
  /// after the registry's own.
  virtual ExtensionListing installedExtensions(uid_t uid) const = 0;
};

/// The registry of the folders above, under the file-system root.
class FolderExtensionRegistry final : public ExtensionRegistry {
 public:
  ExtensionListing installedExtensions(uid_t uid) const override;
};

/// The registry in use: the one installed in the process context, else the folders above.
const ExtensionRegistry& extensionRegistry();

}  // namespace qb::platform

namespace qb::platform {

/// The program an extension at `location` (a system path, resolved under the root) brings: the
/// location itself when it is an executable regular file, else "<location>/<its last name>" when
/// that is one; none otherwise (an extension of scripts only, or one that is gone).
std::optional<std::string> executableOfExtension(const std::string& location);

}  // namespace qb::platform
