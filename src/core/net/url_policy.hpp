// The parts of an RPC URL that the endpoint policy looks at, and the classification of
// hosts as loopback or internal.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kestrum::net {

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case for http(s); IPv6 without brackets; IPv4 in dotted form
  bool has_user = false;
  bool has_password = false;
};

// Parses an absolute URL; numeric IPv4 spellings ("2130706433", "0x7f.1", "127.1") come
// out as the dotted address they denote. A failure is the parser's description.
std::expected<ParsedUrl, std::string> parse_url(std::string_view url);

// "localhost", "127.0.0.1" or "::1" (ASCII case ignored).
bool is_loopback_host(std::string_view host);

// Loopback, "*.localhost", and addresses in loopback, private, link-local, multicast or
// unspecified ranges, IPv4 (also when spelled as an IPv4-mapped IPv6 address) and IPv6.
bool is_internal_rpc_host(std::string_view host);

}  // namespace kestrum::net
