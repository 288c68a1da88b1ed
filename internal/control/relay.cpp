#include "control/relay.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "control/curl_handles.h"
#include "control/dialer.h"
#include "control/operations.h"
#include "control/response_body.h"
#include "control/response_head.h"
#include "control/tls_end.h"
#include "jsonconv/json.h"

namespace control {
namespace {

using native::Error;
using native::fail;
using native::Result;

constexpr const char* unavailable = "management service unavailable";
constexpr const char* invalidResponse = "invalid management response";
#ifndef _WIN32
constexpr const char* systemTrustDirectory = "/etc/ssl/certs";
#endif

bool headerValueAllowed(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// What the transfer gathers from libcurl's callbacks. Interim (1xx) responses come first, each with its
// own status line and headers; only the final response's headers decide how its body is read. The
// status code of each is libcurl's own reading of its status line.
struct Exchange {
  CURL* easy = nullptr;
  ResponseHead head;                 // the head of the response being read
  std::optional<ResponseBody> body;  // from the end of the final response's headers on
  bool headersComplete = false;      // the final status line and headers have arrived
  long lastStatus = 0;

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto* e = static_cast<Exchange*>(self);
    std::size_t n = size * count;
    if (!e->body || !e->body->append(std::string_view(data, n))) return 0;  // aborts the transfer
    return n;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* e = static_cast<Exchange*>(self);
    std::size_t n = size * count;
    std::string_view line(data, n);
    if (e->headersComplete) return n;  // trailers of a chunked body
    auto taken = e->head.take(line);
    if (!taken) return 0;  // a head that HTTP/1.1 does not allow: aborts the transfer
    if (*taken == ResponseHead::Line::status) {
      e->lastStatus = 0;
      curl_easy_getinfo(e->easy, CURLINFO_RESPONSE_CODE, &e->lastStatus);
    } else if (*taken == ResponseHead::Line::end && e->lastStatus >= 200) {
      e->headersComplete = true;
      auto bodyCoding = contentCoding(e->head.encodings());
      if (!bodyCoding) return 0;  // a coding that was never offered: aborts the transfer
      e->body.emplace(*bodyCoding, maxBody);
    }
    return n;
  }
};

Result<List> headerList(const std::vector<std::pair<std::string, std::string>>& headers) {
  List list;
  for (const auto& [name, value] : headers) {
    if (!headerValueAllowed(value)) return fail("header value not allowed");
    std::string line = value.empty() ? name + ":" : name + ": " + value;
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return fail("out of memory");
    (void)list.release();
    list.reset(grown);
  }
  return list;
}

// Trusts the system's store of roots and nothing else. The libcurl that control links has no built-in
// bundle or path; Schannel uses the Windows store by itself. On Linux the hashed directory is read by
// name, so a run loads the one root that signed the chain instead of parsing the whole bundle.
void setSystemTrust([[maybe_unused]] CURL* easy) {
#ifndef _WIN32
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, systemTrustDirectory);
#endif
}

std::chrono::milliseconds exchangeLimit(const Options& options, bool longExchange) {
  return longExchange ? options.longExchangeLimit : options.exchangeLimit;
}

// Sets the options that hold for every exchange.
void setTransport(CURL* easy, const ParsedOrigin& origin, const Options& options, bool longExchange) {
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, origin.scheme.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  // The body comes as sent: gzip is decoded by ResponseBody, which also knows where the stream must end.
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // The whole exchange, the TLS handshake included, has one limit; the TCP connect alone has its own
  // shorter one, which the pinned dialer keeps.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(exchangeLimit(options, longExchange).count()));
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.trustedCaFile.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, options.trustedCaFile.c_str());
  } else {
    setSystemTrust(easy);
  }
#ifdef _WIN32
  // Schannel also checks revocation, fetching the lists and responders from this process; the guard
  // lets this program reach the management endpoint only, so a source that cannot be reached must not
  // fail the exchange. A certificate that is known to be revoked still fails.
  curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
}

}  // namespace

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] {
#ifndef _WIN32
    // libcurl writes the TLS secrets of every connection to the file that SSLKEYLOGFILE names, and
    // with them anyone holding a capture of the exchange could read the token: the variable goes first.
    unsetenv("SSLKEYLOGFILE");
#endif
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

Result<Response> Do(const Config& config, std::string_view operationName, std::string_view token,
                    std::string_view input, const Options& options) {
  initCurl();
  auto origin = Validate(config);
  if (!origin) return std::unexpected(origin.error());
  auto operation = findOperation(operationName);
  if (!operation) return fail("operation denied");
  if (token.size() > maxToken || token.find_first_of("\r\n") != std::string_view::npos) {
    return fail("invalid token");
  }
  std::string body = input.empty() ? std::string("{}") : std::string(input);
  if (body.size() > maxInput || !jsonconv::valid(body)) return fail("invalid input");

  std::vector<std::pair<std::string, std::string>> headers{
      {"Host", origin->hostHeader()},
      {"Content-Type", "application/json"},
      {"Connection", "close"},
      {"Accept-Encoding", "gzip"},
      {"Accept", ""},  // these two, empty, keep libcurl from adding its own
      {"Expect", ""},
  };
  if (operation->bearer) {
    if (token.size() != bearerTokenSize) return fail("token required");
    headers.emplace_back("Authorization", "Bearer " + std::string(token));
  }
  auto list = headerList(headers);
  if (!list) return std::unexpected(Error::wrap(unavailable, list.error()));

  TlsEnd tlsEnd;  // outlives the handle, whose callbacks write to it
  Easy easy(curl_easy_init());
  if (!easy) return fail(unavailable);
  CURL* h = easy.get();
  std::string url = origin->url(operation->path());
  if (curl_easy_setopt(h, CURLOPT_URL, url.c_str()) != CURLE_OK) return fail("invalid request url");
  setTransport(h, *origin, options, operation->longExchange);
  // Every connection goes to IP at the dial port, whatever host the URL names; no name is looked up.
  std::string connectTo = "::" + origin->ipv4 + ":" + std::to_string(origin->dialPort);
  List connectList(curl_slist_append(nullptr, connectTo.c_str()));
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectList.get());
  PinnedDialer dialer(origin->ipv4, origin->dialPort,
                      std::min(options.connectLimit, exchangeLimit(options, operation->longExchange)));
  dialer.install(h);
  if (origin->scheme == "https") tlsEnd.watch(h);
  if (operation->get) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list->get());
  Exchange exchange;
  exchange.easy = h;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    if (exchange.headersComplete) return fail(invalidResponse);
    if (dialer.overdue()) rc = CURLE_OPERATION_TIMEDOUT;  // as a connect timeout of libcurl's reads
    Error cause(dialer.denied() ? "destination denied" : curl_easy_strerror(rc));
    return std::unexpected(Error::wrap(unavailable, std::move(cause)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (!exchange.body) return fail(invalidResponse);
  // A body that only the end of the connection ends is whole only when the TLS stream ended with the
  // endpoint's close_notify (RFC 9112, section 9.8).
  if (origin->scheme == "https" && exchange.head.closeDelimited() && !tlsEnd.closeNotified()) {
    return fail(invalidResponse);
  }
  auto received = exchange.body->finish();
  if (!received || !jsonconv::valid(*received)) return fail(invalidResponse);
  return Response{static_cast<int>(status), std::move(*received)};
}

}  // namespace control
