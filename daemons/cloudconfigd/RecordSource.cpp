/*
 * Obtains the activation record from the configured file or, failing that, from the enrollment
 * service, and puts the bytes of either through the same checks in recordFromBytes. An empty
 * dictionary stands for "no record" all the way through, so callers can tell that case from an
 * error.
 */
#include "RecordSource.h"

#include <quorbis/foundation/HostIdentity.h>
#include <quorbis/foundation/PlistCodec.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "enrollment/CloudConfigProtocol.h"
#include "foundation/log/Log.h"
#include "platform/base/FileSystemRoot.h"
#include "platform/https/HttpsClient.h"

namespace qb::cloudconfigd {

namespace {

// Every string under a key that names a URL, at any depth.
bool urlsAllowed(const plist::Value& value, bool allowLoopbackHttp, std::string_view key = {}) {
  if (const auto* text = value.asString()) {
    // The length is tested first because size() - 3 would wrap around for a shorter key and substr
    // would throw. A key that is just "URL" counts as well.
    const bool namesUrl = key.size() >= 3 && key.substr(key.size() - 3) == "URL";
    return !namesUrl || platform::https::urlIsAllowed(*text, allowLoopbackHttp);
  }
  if (const auto* dictionary = value.asDictionary()) {
    for (const auto& [k, v] : *dictionary) {
      if (!urlsAllowed(v, allowLoopbackHttp, k)) return false;
    }
  }
  if (const auto* array = value.asArray()) {
    for (const auto& v : *array) {
      // Items inherit the key of their array, so both strings of a two-item array under "HelpURL"
      // are checked; a dictionary in the array goes by its own keys.
      if (!urlsAllowed(v, allowLoopbackHttp, key)) return false;
    }
  }
  return true;
}

}  // namespace

Expected<plist::Dictionary, JXError> recordFromBytes(std::span<const std::uint8_t> bytes,
                                                     bool allowLoopbackHttp) {
  // Tested before parsing, so oversized input never reaches the codec; exactly 1048576 bytes still
  // pass.
  if (bytes.size() > kMaxRecordBytes) {
    return Unexpected(enrollment::networkError(kErrorBadRecord, "record too large"));
  }
  auto value = plist::read(bytes);
  if (!value.has_value() || value.value().asDictionary() == nullptr) {
    return Unexpected(enrollment::networkError(kErrorBadRecord, "record is not a dictionary"));
  }
  if (!urlsAllowed(value.value(), allowLoopbackHttp)) {
    return Unexpected(enrollment::networkError(kErrorUrlRefused, "record names a URL that is not https"));
  }
  return std::move(*value.value().asDictionary());
}

Expected<plist::Dictionary, JXError> lookUpRecord(const Settings& settings) {
  const std::string recordPath = platform::underRoot(settings.recordFile);
  std::error_code ignored;
  // The error_code overload does not throw: a path that is missing or cannot be examined counts as
  // no file, and the lookup moves on to the service.
  if (!settings.recordFile.empty() && std::filesystem::is_regular_file(recordPath, ignored)) {
    std::ifstream in(recordPath, std::ios::binary);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(4096);
    char chunk[4096];
    // A short last chunk makes read() fail although bytes arrived, and the gcount() test keeps
    // them: a 5000-byte file gives 4096, then 904, then 0, which ends the loop.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
      bytes.insert(bytes.end(), chunk, chunk + in.gcount());
      // Leaves at most one chunk beyond the limit in memory, which is enough for recordFromBytes
      // to refuse it.
      if (bytes.size() > kMaxRecordBytes) break;
    }
    return recordFromBytes(bytes, settings.allowLoopbackHttp);
  }
  if (settings.serviceUrl.empty()) return plist::Dictionary();

  plist::Dictionary request;
  request.set("DeviceID", QBCopyHardwareUUID().value_or(""));
  auto body = plist::writeXml(plist::Value(request));
  platform::https::Request http;
  http.url = settings.serviceUrl;
  http.method = "POST";
  if (body.has_value()) http.body = std::move(body.value());
  http.headers = {"Content-Type: application/x-plist", "Accept: application/x-plist"};
  http.anchorFile = settings.anchorFile.empty() ? "" : platform::underRoot(settings.anchorFile);
  http.allowLoopbackHttp = settings.allowLoopbackHttp;
  http.maxResponseBytes = kMaxRecordBytes;
  http.timeout = settings.timeout;
  auto response = platform::https::perform(http);
  if (!response) {
    logMessage(LogLevel::Error, "quorbis-cloudconfigd: enrollment service not reached: %s",
               response.error().message.c_str());
    // An oversized answer is reported as a bad record, the same code an oversized file gets, and
    // not as an unreachable service.
    const bool tooLarge = response.error().failure == platform::https::Failure::TooLarge;
    return Unexpected(enrollment::networkError(tooLarge ? kErrorBadRecord : kErrorUnreachable,
                                  "enrollment service not reached: " + response.error().message));
  }
  if (response->status == 404) return plist::Dictionary();
  if (response->status != 200) {
    return Unexpected(enrollment::networkError(kErrorServerStatus, "enrollment service answered " +
                                                          std::to_string(response->status)));
  }
  return recordFromBytes(response->body, settings.allowLoopbackHttp);
}

}  // namespace qb::cloudconfigd
