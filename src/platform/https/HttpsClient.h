// One HTTPS request with the rules every network exchange of enrollment follows:
// - only https URLs; plain http only when the caller allows it, and then only to a loopback
//   address (127.0.0.0/8, ::1, "localhost"), for tests and local development;
// - the server's certificate and name verified against the system store plus, when given, one
//   more anchor file (PEM);
// - redirects followed at most kMaxRedirects times and never to another scheme (none at all on
//   plain http);
// - the response body capped (`maxResponseBytes`): a larger one is an error, not a truncation;
// - the whole exchange bounded in time (`timeout`), connecting included.
#pragma once

#include <quorbis/foundation/Expected.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qb::platform::https {

inline constexpr long kMaxRedirects = 3;

struct Request {
  std::string url;
  /// "GET" or "POST" (with `body`).
  std::string method = "GET";
  std::vector<std::uint8_t> body;
  /// "Name: value" lines.
  std::vector<std::string> headers;
  /// An extra trust anchor file (PEM), beside the system store; empty for none.
  std::string anchorFile;
  bool allowLoopbackHttp = false;
  /// Credentials for HTTP basic authentication, sent only to the host of `url` (never to the
  /// host of a redirect) and never logged.
  std::string userName;
  std::string password;
  std::size_t maxResponseBytes = 1024 * 1024;
  std::chrono::milliseconds timeout{30000};
};

struct Response {
  long status = 0;
  std::string contentType;
  std::vector<std::uint8_t> body;
};

enum class Failure {
  /// The URL is not https (or allowed loopback http), or does not parse.
  UrlRefused,
  /// No connection: name resolution, refused, unreachable.
  Unreachable,
  TimedOut,
  /// The server's certificate or name did not verify.
  TlsNotVerified,
  /// A redirect too many, or to another scheme.
  RedirectRefused,
  /// The response was larger than allowed.
  TooLarge,
  /// Anything else the transfer reported.
  Transfer,
};

struct Error {
  Failure failure;
  std::string message;
};

/// Whether `url` may be asked at all under the rules above.
bool urlIsAllowed(std::string_view url, bool allowLoopbackHttp);

/// Performs the request. A status of any value (404, 500...) is a response, not an error.
Expected<Response, Error> perform(const Request& request);

}  // namespace qb::platform::https
