/*
 * Reads plug-in descriptors from a fixed folder and builds a catalog that tells which plug-in
 * handles a payload type. Parsing is kept apart from loading: the parser judges bytes alone, while
 * the loader adds the checks on files and ownership and settles competing claims to a type.
 * Trouble with the folder gives an empty catalog, and trouble with one descriptor drops only that
 * one. Problems are logged, not returned, so loading always yields a usable catalog.
 */
#include "host/PluginDescriptors.h"

#include <quorbis/foundation/PlistCodec.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <set>

#include "foundation/log/Log.h"
#include "platform/base/FileSystemRoot.h"
#include "platform/fs/SafeFolder.h"
#include "platform/registry/ServiceRegistry.h"

namespace qb::tools {
namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;

// Descriptors are a handful of lines; anything near this size is not one.
constexpr std::size_t kMaxDescriptorBytes = 64 * 1024;
constexpr std::size_t kMaxPayloadTypes = 256;
constexpr std::size_t kMaxArguments = 64;
constexpr double kMaxTimeoutSeconds = 3600;

// Reads an array of strings, with the reason as text when it does not qualify. A missing key gives
// an empty list unless `required` is set, in which case an empty array is refused as well. One bad
// entry refuses the whole list.
Expected<std::vector<std::string>, std::string> strings(const Dictionary& d, std::string_view key,
                                                        std::size_t limit, bool required) {
  const Value* value = d.find(key);
  if (value == nullptr) {
    if (required) return Unexpected(std::string(key) + " is missing");
    return std::vector<std::string>();
  }
  const Array* array = value->asArray();
  if (array == nullptr) return Unexpected(std::string(key) + " is not an array");
  if (array->size() > limit) return Unexpected(std::string(key) + " has too many entries");
  std::vector<std::string> out;
  for (const Value& each : *array) {
    const std::string* text = each.asString();
    // A null character inside the text would end it early wherever it is handed on as a C string,
    // so it is refused along with empty entries.
    if (text == nullptr || text->empty() || text->find('\0') != std::string::npos) {
      return Unexpected(std::string(key) + " holds something other than a non-empty string");
    }
    out.push_back(*text);
  }
  if (required && out.empty()) return Unexpected(std::string(key) + " is empty");
  return out;
}

Expected<std::chrono::milliseconds, std::string> seconds(const Dictionary& d, std::string_view key,
                                                         std::chrono::milliseconds fallback) {
  const Value* value = d.find(key);
  if (value == nullptr) return fallback;
  if (!value->isNumber()) return Unexpected(std::string(key) + " is not a number");
  const double s = value->numberOr(0);
  // NaN fails every comparison and would pass both range tests, hence the separate check for
  // finite values.
  if (!std::isfinite(s) || s <= 0 || s > kMaxTimeoutSeconds) {
    return Unexpected(std::string(key) + " is out of range");
  }
  // The floor of 1 keeps a tiny positive value from rounding to no time at all: 0.0004 seconds
  // rounds to 0 milliseconds and becomes 1, while 2.5 becomes 2500.
  return std::chrono::milliseconds(std::max<std::int64_t>(1, std::llround(s * 1000)));
}

// A file the super-user may run or read without anyone else having had a hand in it.
std::optional<std::string> untrustedFile(const struct stat& st) {
  // The result is the reason for refusal, and none means the file passes. The checks go by type,
  // then owner, then write bits.
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  // The process's own effective user is accepted beside the super-user, so a process running as an
  // ordinary user can load files which that user owns.
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return "not owned by the super-user";
  // Group write permission is tolerated only for group 0: mode 0664 passes with group 0 and is
  // refused with group 20. Write permission for everyone is refused whatever the group.
  if ((st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0)) {
    return "writable by others";
  }
  return std::nullopt;
}

}  // namespace

// Stops at the first problem and returns its reason. Nothing on disk is looked at, so a parsed
// descriptor says nothing about whether its program exists; `file` is left for the loader to fill
// in.
Expected<PluginDescriptor, std::string> parsePluginDescriptor(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxDescriptorBytes) return Unexpected(std::string("too large"));
  plist::ReadResult read = plist::read(bytes);
  if (!read) return Unexpected("not a property list: " + read.error().description());
  const Dictionary* d = read->asDictionary();
  if (d == nullptr) return Unexpected(std::string("not a dictionary"));

  PluginDescriptor descriptor;
  const std::string* service = d->getString("ServiceName");
  if (service == nullptr) return Unexpected(std::string("ServiceName is missing"));
  if (!platform::registry::isValidServiceName(*service)) {
    return Unexpected(std::string("ServiceName is not a service name"));
  }
  descriptor.serviceName = *service;

  const std::string* program = d->getString("Program");
  if (program == nullptr) return Unexpected(std::string("Program is missing"));
  if (program->empty() || program->front() != '/' || program->find('\0') != std::string::npos) {
    return Unexpected(std::string("Program is not an absolute path"));
  }
  descriptor.program = *program;

  auto arguments = strings(*d, "Arguments", kMaxArguments, false);
  if (!arguments) return Unexpected(arguments.error());
  descriptor.arguments = std::move(*arguments);
  auto types = strings(*d, "PayloadTypes", kMaxPayloadTypes, true);
  if (!types) return Unexpected(types.error());
  descriptor.payloadTypes = std::move(*types);

  auto start = seconds(*d, "StartTimeout", kDefaultStartTimeout);
  if (!start) return Unexpected(start.error());
  descriptor.startTimeout = *start;
  auto reply = seconds(*d, "ReplyTimeout", kDefaultReplyTimeout);
  if (!reply) return Unexpected(reply.error());
  descriptor.replyTimeout = *reply;
  return descriptor;
}

PluginCatalog::PluginCatalog(std::vector<PluginDescriptor> descriptors)
    : descriptors_(std::move(descriptors)) {}

PluginCatalog PluginCatalog::load() {
  const std::string folderPath = platform::underRoot(kPluginDescriptorFolder);
  struct stat st {};
  // A folder that does not exist is the ordinary case of no plug-ins and is not logged. Other
  // errors fall through to the opening below, which reports its own failure.
  if (::lstat(folderPath.c_str(), &st) != 0 && errno == ENOENT) return PluginCatalog();

  auto root = platform::fs::SafeFolder::openTrusted(platform::fileSystemRoot());
  // The constant's leading slash is cut off because the folder is opened relative to the root. If
  // the root did not open, its error is carried into `folder`, so one check covers both.
  auto folder =
      root ? root->openFolder(kPluginDescriptorFolder.substr(1), platform::fs::Missing::Fail)
           : Expected<platform::fs::SafeFolder, std::error_code>(Unexpected(root.error()));
  if (!folder) {
    logMessage(LogLevel::Error, "ZEVToolsInterface plug-in descriptors in %s ignored: %s",
               folderPath.c_str(), folder.error().message().c_str());
    return PluginCatalog();
  }
  auto names = folder->regularFiles();
  if (!names) {
    logMessage(LogLevel::Error, "ZEVToolsInterface cannot list %s: %s", folderPath.c_str(),
               names.error().message().c_str());
    return PluginCatalog();
  }

  std::vector<PluginDescriptor> descriptors;
  // Types taken so far, across all descriptors in this load.
  std::set<std::string, std::less<>> claimed;
  for (const std::string& name : *names) {
    if (!name.ends_with(".plist")) continue;
    auto refuse = [&](const std::string& why) {
      logMessage(LogLevel::Error, "ZEVToolsInterface plug-in descriptor %s/%s ignored: %s",
                 folderPath.c_str(), name.c_str(), why.c_str());
    };
    struct stat fileStat {};
    // The name is looked up in the folder already open, not through its path again. Links are not
    // followed, so a symbolic link shows up as itself and is refused as not a regular file.
    if (::fstatat(folder->descriptor(), name.c_str(), &fileStat, AT_SYMLINK_NOFOLLOW) != 0) {
      refuse("cannot be examined");
      continue;
    }
    if (auto why = untrustedFile(fileStat)) {
      refuse(*why);
      continue;
    }
    auto bytes = folder->readFile(name, kMaxDescriptorBytes);
    // Two outcomes fail here: an error from reading, or a successful call without content, which
    // is reported as a file that vanished since the listing.
    if (!bytes || !*bytes) {
      refuse(bytes ? "vanished" : bytes.error().message());
      continue;
    }
    auto descriptor = parsePluginDescriptor(**bytes);
    if (!descriptor) {
      refuse(descriptor.error());
      continue;
    }
    struct stat programStat {};
    // The program is the machine's own, like the programs of the entitlement registry: a
    // sandbox root runs the installed plug-ins.
    const std::string& program = descriptor->program;
    // Unlike the descriptor, the program may be reached through a symbolic link: stat follows it,
    // and the checks apply to the file it leads to.
    if (::stat(program.c_str(), &programStat) != 0) {
      refuse("its program " + program + " is missing");
      continue;
    }
    if (auto why = untrustedFile(programStat)) {
      refuse("its program " + program + " is " + *why);
      continue;
    }
    descriptor->file = name;
    std::vector<std::string> owned;
    for (std::string& type : descriptor->payloadTypes) {
      // The first claim wins, in the order the folder listing gives. If one file claims A and B
      // and the next B and C, the second keeps C only. A type repeated within one file is dropped
      // the same way.
      if (!claimed.insert(type).second) {
        logMessage(LogLevel::Failure,
                   "ZEVToolsInterface payload type %s of %s already belongs to another plug-in",
                   type.c_str(), name.c_str());
        continue;
      }
      owned.push_back(std::move(type));
    }
    // A descriptor whose types were all taken stays in the catalog with an empty list, so no
    // lookup by type leads to it.
    descriptor->payloadTypes = std::move(owned);
    descriptors.push_back(std::move(*descriptor));
  }
  return PluginCatalog(std::move(descriptors));
}

// Types are compared exactly. The pointer refers into this catalog and is good only as long as the
// catalog lives; null means that no plug-in claims the type.
const PluginDescriptor* PluginCatalog::ownerOf(std::string_view payloadType) const {
  for (const PluginDescriptor& descriptor : descriptors_) {
    for (const std::string& type : descriptor.payloadTypes) {
      if (type == payloadType) return &descriptor;
    }
  }
  return nullptr;
}

}  // namespace qb::tools
