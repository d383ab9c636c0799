/*
 * Serves the enrollment requests: one exchange with a management server, and two that clear or set
 * a flag file. CloudConfigurationRoutine unpacks the request, calls performCloudConfiguration and
 * packs its answer into a status and two buffers. performCloudConfiguration checks the input, the
 * settings and the URL before it sends anything. The flag requests are small lambdas wrapped as
 * handlers by routine().
 */
#include "CloudConfigRoutines.h"

#include <quorbis/foundation/HostIdentity.h>
#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/foundation/StorePaths.h>
#include <quorbis/plugins/ResultTransfer.h>

#include <memory>
#include <string>

#include "FlagFiles.h"
#include "enrollment/EnrollmentSettings.h"
#include "foundation/log/Log.h"
#include "platform/base/FileSystemRoot.h"
#include "platform/https/HttpsClient.h"

namespace qb::agentd {
namespace {

// A status of ours for a request the agent refuses before asking anyone.
constexpr std::int32_t kStatusBadArgument = -50;

// No bytes count as an empty dictionary, while bytes that cannot be read or hold another type give
// nullopt. An omitted authorization thus means no credentials, and an omitted configuration fails
// later for want of a URL.
std::optional<plist::Dictionary> dictionaryFrom(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return plist::Dictionary();
  auto value = plist::read(bytes);
  if (!value.has_value() || value.value().asDictionary() == nullptr) return std::nullopt;
  return std::move(*value.value().asDictionary());
}

// Leaves `data` empty, so a failed answer carries only its status and the error.
CloudConfigurationAnswer failed(std::int32_t status, JXError error) {
  CloudConfigurationAnswer answer;
  answer.status = status;
  answer.error = std::move(error);
  return answer;
}

class CloudConfigurationRoutine final : public RoutineHandler {
 public:
  RoutineReply handle(const Caller&, const RoutineRequest& request) override {
    // A buffer the request lacks reads as an empty span, so indexing cannot run past the end.
    auto buffer = [&](std::size_t i) {
      return i < request.buffers.size() ? request.buffers[i] : std::span<const std::uint8_t>();
    };
    CloudConfigurationAnswer answer = performCloudConfiguration(buffer(0), buffer(1));
    RoutineReply reply;
    reply.values[0] = answer.status;
    // Buffer 0 is the data and buffer 1 the archived error. Both are pushed every time, empty if
    // need be, so their positions stay fixed for the caller.
    reply.buffers.push_back(std::move(answer.data));
    std::vector<std::uint8_t> archived;
    if (answer.error) archived = QB_ArchiveHXError(&*answer.error).value_or(archived);
    reply.buffers.push_back(std::move(archived));
    return reply;
  }
};

// Adapts a callable without arguments to RoutineHandler, for requests whose answer depends on
// neither the caller nor the request. The callable must return something convertible to
// RoutineReply.
template <typename F>
class FunctionRoutine final : public RoutineHandler {
 public:
  explicit FunctionRoutine(F function) : function_(std::move(function)) {}
  RoutineReply handle(const Caller&, const RoutineRequest&) override { return function_(); }

 private:
  F function_;
};

// Deduces F, which a lambda's unnamed type makes impossible to spell at the call.
template <typename F>
std::unique_ptr<RoutineHandler> routine(F function) {
  return std::make_unique<FunctionRoutine<F>>(std::move(function));
}

}  // namespace

CloudConfigurationAnswer performCloudConfiguration(std::span<const std::uint8_t> configuration,
                                                   std::span<const std::uint8_t> authorization) {
  using enrollment::networkError;
  auto config = dictionaryFrom(configuration);
  auto auth = dictionaryFrom(authorization);
  if (!config || !auth) {
    return failed(kStatusBadArgument,
                  networkError(enrollment::kErrorBadRecord, "request is not two dictionaries"));
  }
  // Read anew for each exchange, so changed settings apply to the next request.
  auto settings = enrollment::readEnrollmentSettings();
  if (!settings) return failed(static_cast<std::int32_t>(settings.error().code()), settings.error());
  const std::string* url = config->getString("ConfigurationURL");
  // Must pass before the request is built: the URL comes from the caller, and the credentials
  // below are sent to it.
  if (url == nullptr || !platform::https::urlIsAllowed(*url, settings->allowLoopbackHttp)) {
    return failed(kStatusBadArgument, networkError(enrollment::kErrorUrlRefused,
                                                   "management server URL missing or refused"));
  }

  plist::Dictionary device;
  device.set("DeviceID", QBCopyHardwareUUID().value_or(""));
  platform::https::Request http;
  http.url = *url;
  http.method = "POST";
  if (auto body = plist::writeXml(plist::Value(device)); body.has_value()) {
    http.body = std::move(body.value());
  }
  http.headers = {"Content-Type: application/x-plist"};
  // An empty setting stays empty; passing it through underRoot would turn it into a path.
  http.anchorFile =
      settings->anchorFile.empty() ? "" : platform::underRoot(settings->anchorFile);
  http.allowLoopbackHttp = settings->allowLoopbackHttp;
  http.maxResponseBytes = kMaxProfileBytes;
  http.timeout = settings->timeout;
  // Each credential is copied only when present, so without them the request keeps its default
  // fields.
  if (const std::string* user = auth->getString("UserName")) http.userName = *user;
  if (const std::string* password = auth->getString("Password")) http.password = *password;

  auto response = platform::https::perform(http);
  if (!response) {
    logMessage(LogLevel::Error, "agentd: management server not reached: %s",
               response.error().message.c_str());
    // An answer over kMaxProfileBytes (4 * 1024 * 1024 = 4194304 bytes) did come from a server, so
    // it is reported as a bad record and not as an unreachable server.
    const auto code = response.error().failure == platform::https::Failure::TooLarge
                          ? enrollment::kErrorBadRecord
                          : enrollment::kErrorUnreachable;
    return failed(static_cast<std::int32_t>(code),
                  networkError(code, "management server not reached: " + response.error().message));
  }
  CloudConfigurationAnswer answer;
  if (response->status == 200) {
    answer.data = std::move(response->body);
    return answer;
  }
  // Not treated as an error: the server's body goes back as data and the error stays unset, so the
  // caller can show the text and ask again with credentials.
  if (response->status == 401) {
    answer.status = 401;
    answer.data = std::move(response->body);
    return answer;
  }
  // The status is the same for every other HTTP code; the actual one, say 503, appears only in the
  // message.
  return failed(static_cast<std::int32_t>(enrollment::kErrorServerStatus),
                networkError(enrollment::kErrorServerStatus,
                             "management server answered " + std::to_string(response->status)));
}

void installCloudConfigRoutines(RoutineTable& table) {
  table.serve(agent::kRoutineCloudConfiguration, std::make_unique<CloudConfigurationRoutine>());
  table.serve(agent::kRoutineCloudConfigNeedsEnroll, routine([] {
                (void)clearHintFlag(QB_CloudConfigUserSkippedEnrollmentFlagFileLocation());
                return RoutineReply();
              }));
  // Here the outcome of setting the flag becomes the reply's status, so the caller learns whether
  // the skip was recorded.
  table.serve(agent::kRoutineCloudConfigSkipEnroll, routine([] {
                return RoutineReply::status(
                    setHintFlag(QB_CloudConfigUserSkippedEnrollmentFlagFileLocation()));
              }));
}

}  // namespace qb::agentd
