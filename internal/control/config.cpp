#include "control/config.h"

#include <charconv>
#include <optional>

#include "control/address.h"
#include "control/curl_handles.h"

namespace control {
namespace {

using native::fail;
using native::Result;

constexpr const char* invalidEndpoint = "invalid management endpoint";

// The parts of the origin that checks need, as the URL parser reads them.
struct OriginParts {
  std::string scheme, host, port, path;
  bool user = false, query = false, fragment = false;
  bool zone = false;  // an IPv6 literal with a zone identifier ("%25eth0"), which names a local interface
  bool portOutOfRange = false;
  std::string writtenHost;  // the host as the origin writes it ("127.1" where the parser reads "127.0.0.1")
};

std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, 0) != CURLUE_OK) return std::nullopt;
  CurlText owned(value);
  return std::string(value);
}

// Where the authority of `origin` is written: after the first "://", up to the first "/", "?" or "#"
// (where the URL parser ends it too); nullopt without "://".
struct Span {
  std::size_t start = 0, end = 0;
};

std::optional<Span> writtenAuthority(std::string_view origin) {
  auto start = origin.find("://");
  if (start == std::string_view::npos) return std::nullopt;
  start += 3;
  auto end = origin.find_first_of("/?#", start);
  return Span{start, end == std::string_view::npos ? origin.size() : end};
}

// A port of digits that ends the written authority, its colon included; nullopt when it ends otherwise.
std::optional<Span> writtenPort(std::string_view origin) {
  auto authority = writtenAuthority(origin);
  if (!authority) return std::nullopt;
  std::string_view text = origin.substr(authority->start, authority->end - authority->start);
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size() ||
      text.find_first_not_of("0123456789", colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return Span{authority->start + colon, authority->end};
}

// The host as written, when the URL parser read the origin as it is written: the scheme it read, "://"
// and the authority at once, ending in the port it read spelt as it reads it. nullopt otherwise: the
// parser also reads "https:/h" and "https:///h" as the host "h", and ":018081" as the port "18081",
// while the origin must mean one thing to every reader of it.
std::optional<std::string> hostAsWritten(std::string_view origin, const OriginParts& parts) {
  auto authority = writtenAuthority(origin);
  if (!authority || authority->start != parts.scheme.size() + 3) return std::nullopt;
  std::string_view text = origin.substr(authority->start, authority->end - authority->start);
  if (!parts.port.empty()) {
    std::string port = ":" + parts.port;
    if (!text.ends_with(port)) return std::nullopt;
    text.remove_suffix(port.size());
  } else if (text.ends_with(':')) {
    text.remove_suffix(1);  // an empty port is no port
  }
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

Result<OriginParts> parseOrigin(std::string origin) {
  // The URL parser reads a terminated text, which a NUL would end early.
  if (origin.find('\0') != std::string::npos) return fail(invalidEndpoint);
  Url url(curl_url());
  if (!url) return fail(invalidEndpoint);
  constexpr unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;
  OriginParts parts;
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, origin.c_str(), flags);
  if (rc == CURLUE_BAD_PORT_NUMBER) {
    // A port of digits beyond 65535 is a wrong port, not a malformed origin: read the rest without it.
    auto port = writtenPort(origin);
    if (!port) return fail(invalidEndpoint);
    origin.erase(port->start, port->end - port->start);
    rc = curl_url_set(url.get(), CURLUPART_URL, origin.c_str(), flags);
    parts.portOutOfRange = true;
  }
  if (rc != CURLUE_OK) return fail(invalidEndpoint);
  parts.scheme = part(url.get(), CURLUPART_SCHEME).value_or("");
  parts.host = part(url.get(), CURLUPART_HOST).value_or("");
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  parts.zone = part(url.get(), CURLUPART_ZONEID).has_value();
  parts.port = part(url.get(), CURLUPART_PORT).value_or("");
  parts.path = part(url.get(), CURLUPART_PATH).value_or("");
  parts.user = part(url.get(), CURLUPART_USER).has_value() || part(url.get(), CURLUPART_PASSWORD).has_value() ||
               part(url.get(), CURLUPART_OPTIONS).has_value();
  parts.query = !part(url.get(), CURLUPART_QUERY).value_or("").empty();
  parts.fragment = !part(url.get(), CURLUPART_FRAGMENT).value_or("").empty();
  auto written = hostAsWritten(origin, parts);
  if (!written) return fail(invalidEndpoint);
  parts.writtenHost = std::move(*written);
  return parts;
}

// An IPv6 literal in brackets, any other host as it is.
std::string bracketed(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

}  // namespace

std::string ParsedOrigin::hostHeader() const {
  std::string h = bracketed(host);
  return port.empty() ? h : h + ":" + port;
}

std::string ParsedOrigin::url(std::string_view path) const {
  return scheme + "://" + bracketed(host) + (port.empty() ? "" : ":" + port) + std::string(path);
}

native::Result<ParsedOrigin> Validate(const Config& config) {
  auto parts = parseOrigin(config.Origin);
  if (!parts) return std::unexpected(parts.error());
  auto ipv4 = ipv4Address(config.IP);
  // A zone identifier means something only on the machine that wrote it, and the connection goes to IP
  // over IPv4 whatever the origin names: an origin with one is refused rather than sent on in the Host
  // header, where the endpoint would read it.
  if (parts->host.empty() || parts->zone || parts->user || parts->query || parts->fragment ||
      !(parts->path.empty() || parts->path == "/") || !ipv4) {
    return fail(invalidEndpoint);
  }
  bool preview = parts->scheme == "http" && config.LocalPreview && config.IP == "127.0.0.1" &&
                 parts->host == "127.0.0.1" && parts->writtenHost == "127.0.0.1";
  if (parts->scheme != "https" && !preview) return fail("HTTPS required");
  unsigned long dialPort = parts->scheme == "https" ? 443 : 80;
  if (parts->portOutOfRange) {
    dialPort = 0;
  } else if (!parts->port.empty()) {
    auto [end, ec] = std::from_chars(parts->port.data(), parts->port.data() + parts->port.size(), dialPort);
    if (ec != std::errc() || end != parts->port.data() + parts->port.size()) dialPort = 0;
  }
  if (dialPort < 1 || dialPort > 65535) return fail("invalid port");
  return ParsedOrigin{parts->scheme, parts->host, parts->port, static_cast<std::uint16_t>(dialPort), *ipv4};
}

}  // namespace control
