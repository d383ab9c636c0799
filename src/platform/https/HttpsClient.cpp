/*
 * Refuses or sends one HTTP request through libcurl and turns the outcome into a Response or a
 * Failure. perform first puts the URL through urlIsAllowed, so a transfer handle is made only for
 * https or permitted loopback http. A Transfer on perform's stack is the state shared with the two
 * callbacks: addAnchor reads the anchor file from it while TLS is set up, and collect fills its
 * body as data arrives. After the blocking curl_easy_perform the outcome is judged in a fixed
 * order: the size flag, then the CURLcode, then the HTTP status.
 */
#include "platform/https/HttpsClient.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

namespace qb::platform::https {

namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  // Each byte goes through unsigned char because std::tolower is undefined for a negative value,
  // which a non-ASCII char can be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool hostIsLoopback(std::string_view host) {
  const std::string h = lowered(host);
  // libcurl gives an IPv6 host with its brackets, so "[::1]" is the form that arrives from
  // parseUrl.
  if (h == "localhost" || h == "[::1]" || h == "::1") return true;
  // 127.0.0.0/8 in dotted form, nothing else.
  if (h.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : h) {
    if (c == '.') {
      ++dots;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return dots == 3;
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

// Uses libcurl's own parser, the library that later makes the transfer. With no flags set, a URL
// without a scheme, such as "example.com/x", does not parse and gives nothing.
std::optional<UrlParts> parseUrl(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* scheme = nullptr;
  char* host = nullptr;
  UrlParts parts;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    parts.scheme = lowered(scheme);
  }
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) parts.host = host;
  // curl_url_get allocates these strings for the caller to free; one that was not obtained is
  // still null, which curl_free accepts.
  curl_free(scheme);
  curl_free(host);
  if (parts.scheme.empty() || parts.host.empty()) return std::nullopt;
  return parts;
}

struct Transfer {
  std::vector<std::uint8_t> body;
  std::size_t limit = 0;
  bool tooLarge = false;
  std::string anchorFile;
};

size_t collect(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  const size_t bytes = size * count;
  // With a limit of 1048576 and 1040000 bytes held, a chunk of 16384 would make 1056384, so it is
  // refused whole and the body stays as it was. A body of exactly the limit is accepted.
  if (transfer->body.size() + bytes > transfer->limit) {
    transfer->tooLarge = true;
    return 0;  // ends the transfer
  }
  transfer->body.insert(transfer->body.end(), data, data + bytes);
  return bytes;
}

// Adds the configured anchor to the store that already holds the system's.
CURLcode addAnchor(CURL*, void* sslContext, void* context) {
  const auto* transfer = static_cast<const Transfer*>(context);
  if (transfer->anchorFile.empty()) return CURLE_OK;
  // The store belongs to the SSL_CTX and is not freed here. A result other than CURLE_OK makes
  // libcurl give up the connection, and failureOf reports an anchor file that does not load as
  // TlsNotVerified.
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  return X509_STORE_load_file(store, transfer->anchorFile.c_str()) == 1
             ? CURLE_OK
             : CURLE_SSL_CACERT_BADFILE;
}

void initialiseOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Failure failureOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::TimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return Failure::Unreachable;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
      return Failure::TlsNotVerified;
    case CURLE_TOO_MANY_REDIRECTS:
    // The scheme of the first URL is settled before the transfer starts, so this code stands for a
    // redirect to a scheme outside CURLOPT_REDIR_PROTOCOLS_STR.
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Failure::RedirectRefused;
    case CURLE_FILESIZE_EXCEEDED:
      return Failure::TooLarge;
    default:
      return Failure::Transfer;
  }
}

}  // namespace

bool urlIsAllowed(std::string_view url, bool allowLoopbackHttp) {
  auto parts = parseUrl(url);
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  return parts->scheme == "http" && allowLoopbackHttp && hostIsLoopback(parts->host);
}

Expected<Response, Error> perform(const Request& request) {
  if (!urlIsAllowed(request.url, request.allowLoopbackHttp)) {
    return Unexpected(Error{Failure::UrlRefused, "URL refused: " + request.url});
  }
  // Dereferencing without a test relies on urlIsAllowed having just parsed the same URL.
  const bool plain = parseUrl(request.url)->scheme == "http";
  initialiseOnce();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Unexpected(Error{Failure::Transfer, "no transfer handle"});
  CURL* h = curl.get();

  Transfer transfer;
  transfer.limit = request.maxResponseBytes;
  transfer.anchorFile = request.anchorFile;
  char errorText[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& header : request.headers) headers = curl_slist_append(headers, header.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers,
                                                                          curl_slist_free_all);

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, plain ? "http" : "https");
  // A redirect keeps the scheme; plain http follows none, as its host could be anywhere.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, plain ? "http" : "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, plain ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, addAnchor);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &transfer);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // Lets libcurl refuse a response by its declared length, before the body is read; collect
  // enforces the limit when no length is declared.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(request.maxResponseBytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // No proxy from the environment: the daemons' environment is not the administrator's to steer.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (headerList) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
  if (!request.userName.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, request.userName.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, request.password.c_str());
    curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  }
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer and does not copy the bytes, so the body must stay unchanged
    // until curl_easy_perform returns. The explicit size lets it contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  const CURLcode code = curl_easy_perform(h);
  // Tested before the CURLcode: a stop by collect shows there only as a write error, which
  // failureOf would report as Transfer.
  if (transfer.tooLarge) {
    return Unexpected(Error{Failure::TooLarge, "response larger than " +
                                                   std::to_string(request.maxResponseBytes) +
                                                   " bytes"});
  }
  if (code != CURLE_OK) {
    return Unexpected(
        Error{failureOf(code), errorText[0] != 0 ? std::string(errorText) : curl_easy_strerror(code)});
  }
  Response response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  char* contentType = nullptr;
  // The string belongs to the handle and is null when the response had no Content-Type, so it is
  // tested and then copied.
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType) {
    response.contentType = contentType;
  }
  // A redirect that was not followed (plain http) is not an answer.
  if (response.status >= 300 && response.status < 400) {
    // The range also takes in a 3xx that names no new place, such as 304, over https as well.
    return Unexpected(Error{Failure::RedirectRefused, "redirect not followed"});
  }
  response.body = std::move(transfer.body);
  return response;
}

}  // namespace qb::platform::https
