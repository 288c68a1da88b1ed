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
  bool portOutOfRange = false;
};

std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, 0) != CURLUE_OK) return std::nullopt;
  CurlText owned(value);
  return std::string(value);
}

// The host and the port of an absolute URL as written, located by their offsets in the URL (the
// user information skipped); the port is empty and at the end of the host when there is no colon.
struct WrittenAuthority {
  std::size_t hostStart = 0, hostEnd = 0, portStart = 0, portEnd = 0;
};

std::optional<WrittenAuthority> writtenAuthority(std::string_view origin) {
  auto start = origin.find("://");
  if (start == std::string_view::npos) return std::nullopt;
  start += 3;
  auto end = origin.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = origin.size();
  if (auto at = origin.substr(start, end - start).rfind('@'); at != std::string_view::npos) start += at + 1;
  std::string_view authority = origin.substr(start, end - start);
  std::size_t colon = authority.starts_with('[') ? authority.find("]:") : authority.rfind(':');
  if (colon == std::string_view::npos) return WrittenAuthority{start, end, end, end};
  if (authority.starts_with('[')) ++colon;
  return WrittenAuthority{start, start + colon, start + colon + 1, end};
}

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

Result<OriginParts> parseOrigin(const std::string& origin) {
  Url url(curl_url());
  if (!url) return fail(invalidEndpoint);
  constexpr unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;
  OriginParts parts;
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, origin.c_str(), flags);
  if (rc == CURLUE_BAD_PORT_NUMBER) {
    // A port of digits beyond 65535 is a wrong port, not a malformed origin: parse the rest without it.
    auto written = writtenAuthority(origin);
    if (!written || !allDigits(origin.substr(written->portStart, written->portEnd - written->portStart))) {
      return fail(invalidEndpoint);
    }
    std::string withoutPort = origin.substr(0, written->hostEnd) + origin.substr(written->portEnd);
    rc = curl_url_set(url.get(), CURLUPART_URL, withoutPort.c_str(), flags);
    parts.portOutOfRange = true;
  }
  if (rc != CURLUE_OK) return fail(invalidEndpoint);
  parts.scheme = part(url.get(), CURLUPART_SCHEME).value_or("");
  parts.host = part(url.get(), CURLUPART_HOST).value_or("");
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
    if (auto zone = part(url.get(), CURLUPART_ZONEID)) parts.host += "%" + *zone;
  }
  parts.port = part(url.get(), CURLUPART_PORT).value_or("");
  parts.path = part(url.get(), CURLUPART_PATH).value_or("");
  parts.user = part(url.get(), CURLUPART_USER).has_value() || part(url.get(), CURLUPART_PASSWORD).has_value() ||
               part(url.get(), CURLUPART_OPTIONS).has_value();
  parts.query = !part(url.get(), CURLUPART_QUERY).value_or("").empty();
  parts.fragment = !part(url.get(), CURLUPART_FRAGMENT).value_or("").empty();
  return parts;
}

// An IPv6 literal in brackets, any other host as it is.
std::string bracketed(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

// The host exactly as the origin writes it; the URL parser also reads forms such as "127.1" as
// "127.0.0.1", which the loopback preview does not accept.
std::string_view writtenHost(std::string_view origin) {
  auto written = writtenAuthority(origin);
  if (!written) return {};
  return origin.substr(written->hostStart, written->hostEnd - written->hostStart);
}

}  // namespace

std::string ParsedOrigin::hostHeader() const {
  std::string h = bracketed(host);
  return port.empty() ? h : h + ":" + port;
}

std::string ParsedOrigin::url(std::string_view path) const {
  std::string h = bracketed(host);
  if (auto zone = h.find('%'); zone != std::string::npos) h.insert(zone + 1, "25");
  return scheme + "://" + h + (port.empty() ? "" : ":" + port) + std::string(path);
}

native::Result<ParsedOrigin> Validate(const Config& config) {
  auto parts = parseOrigin(config.Origin);
  if (!parts) return std::unexpected(parts.error());
  auto ipv4 = ipv4Address(config.IP);
  if (parts->host.empty() || parts->user || parts->query || parts->fragment ||
      !(parts->path.empty() || parts->path == "/") || !ipv4) {
    return fail(invalidEndpoint);
  }
  bool preview = parts->scheme == "http" && config.LocalPreview && config.IP == "127.0.0.1" &&
                 parts->host == "127.0.0.1" && writtenHost(config.Origin) == "127.0.0.1";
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
