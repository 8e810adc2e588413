// Absolute http(s) URLs as this system's HTTP client reads them: the parts a request
// needs, and the host in exactly the form the client resolves, so that the endpoint
// policy judges the host that is really reached.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrum::net {

struct ParsedUrl {
  std::string scheme;  // lower case
  // The host requests reach, as the HTTP client resolves it: lower case, an
  // internationalised name in its ASCII (punycode) form, no trailing dot, IPv6 without
  // brackets, numeric IPv4 spellings ("2130706433", "0x7f.1") as a dotted quad.
  std::string host;
  // Whether `host` differs from the host as written (Unicode, a trailing dot, a numeric
  // IPv4 spelling); ASCII case alone is no conversion.
  bool host_converted = false;
  // The URL as given, or the same URL carrying `host` when the host had to be converted.
  std::string request_url;
  uint16_t port = 0;           // the explicit port, or the scheme's default
  bool port_written = false;   // whether the URL names the port
  std::string target;          // path and query, as sent in a request line ("/" at least)
  std::string userinfo;        // as written (percent-encoded), without the '@'
  bool has_user = false;
  bool has_password = false;

  // The Host header (and CONNECT authority) for this URL: the host, bracketed when it
  // is IPv6, with the port when it is not the scheme's default.
  std::string authority() const;
};

// Parses an absolute URL ("scheme://authority/path?query#fragment"). A failure is a
// short description of what is wrong. http, https, ws, wss and ftp URLs need a host
// ("http://" does not parse); file: URLs and those of other schemes parse without one
// and have an empty `host`.
std::expected<ParsedUrl, std::string> parse_url(std::string_view url);

// Decodes %XX escapes (used for proxy credentials); a malformed escape is kept as is.
std::string percent_decode(std::string_view text);

}  // namespace kestrum::net
