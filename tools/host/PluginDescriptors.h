// Plug-in descriptors: how the tools module learns which plug-in service owns which payload
// types, and how to start one that is not running.
//
// Each descriptor is a property-list file in "/etc/quorbis/plugins.d" under the file-system root
// (docs/plug-ins.md):
//
//   ServiceName   the plug-in's service name in the system namespace
//   Program       absolute path of the program that serves it (not resolved under the root)
//   Arguments     optional array of strings passed to the program
//   PayloadTypes  non-empty array of the payload types it owns
//   StartTimeout  optional seconds to wait for a started service to listen (default 10)
//   ReplyTimeout  optional seconds to wait for an answer to one request (default 120)
//
// The host runs these programs as the super-user, so a descriptor is taken only from a folder
// chain owned by the super-user and writable by no one else, only from a regular file with the
// same ownership, and only when its program is such a file too.
#pragma once

#include <quorbis/foundation/Expected.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qb::tools {

inline constexpr std::string_view kPluginDescriptorFolder = "/etc/quorbis/plugins.d";
inline constexpr std::chrono::milliseconds kDefaultStartTimeout{10000};
inline constexpr std::chrono::milliseconds kDefaultReplyTimeout{120000};

struct PluginDescriptor {
  std::string file;  ///< the descriptor's file name, for messages
  std::string serviceName;
  std::string program;
  std::vector<std::string> arguments;
  std::vector<std::string> payloadTypes;
  std::chrono::milliseconds startTimeout = kDefaultStartTimeout;
  std::chrono::milliseconds replyTimeout = kDefaultReplyTimeout;
};

/// The descriptor in `bytes` (any property-list form), or why it is not one. Only the shape is
/// checked here; the program's file is checked when the catalog is read.
Expected<PluginDescriptor, std::string> parsePluginDescriptor(std::span<const std::uint8_t> bytes);

/// The descriptors of the folder under the file-system root, in file-name order.
class PluginCatalog {
 public:
  PluginCatalog() = default;
  explicit PluginCatalog(std::vector<PluginDescriptor> descriptors);

  /// Reads the folder. A folder that is missing gives an empty catalog; one that fails its checks
  /// gives an empty catalog and a log line. A descriptor that fails is logged and left out; a
  /// payload type claimed twice stays with the first descriptor (the second claim is logged).
  static PluginCatalog load();

  /// The descriptor that owns `payloadType`, or null when no plug-in does.
  const PluginDescriptor* ownerOf(std::string_view payloadType) const;
  const std::vector<PluginDescriptor>& descriptors() const { return descriptors_; }

 private:
  std::vector<PluginDescriptor> descriptors_;
};

}  // namespace qb::tools
