/*
 * Chooses a proxy for a request from environment variables read through a caller's lookup, and
 * decides whether a no_proxy list exempts the host. The exemption is tested first, so a match ends
 * the search before a proxy variable is read. The host is lower-cased, stripped of brackets and a
 * final dot, and parsed once as an IP address; that parse decides whether list entries are
 * compared as networks or as domain suffixes. Nothing is kept between calls.
 */
#include "net/proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec/unicode.hpp"

namespace kestrum::net {

namespace {

const char* first_set(const EnvironmentLookup& lookup, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = lookup(name);
    if (value && *value) return value;
  }
  return nullptr;
}

// An IP address in binary form (4 or 16 bytes), or size 0.
struct Ip {
  uint8_t bytes[16] = {};
  int size = 0;
};

Ip parse_ip(const std::string& text) {
  Ip ip;
  if (inet_pton(AF_INET, text.c_str(), ip.bytes) == 1) {
    ip.size = 4;
  } else if (inet_pton(AF_INET6, text.c_str(), ip.bytes) == 1) {
    ip.size = 16;
  }
  return ip;
}

bool same_network(const Ip& a, const Ip& b, int bits) {
  // An entry that is not an IP address has size 0 and so fails here against a real host address,
  // as does one of the other family. The bound on bits also keeps the loop inside the array.
  if (a.size != b.size || bits < 0 || bits > a.size * 8) return false;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    // Whole bytes are compared until fewer than 8 bits remain: for /20 the masks are 0xFF, 0xFF
    // and 0xF0.
    uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
  }
  return true;
}

bool entry_matches(std::string entry, const std::string& host, const Ip& host_ip) {
  if (entry == "*") return true;
  if (host_ip.size) {
    int bits = host_ip.size * 8;
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      bits = std::atoi(entry.c_str() + slash + 1);
      entry.resize(slash);
    }
    if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    return same_network(host_ip, parse_ip(entry), bits);
  }
  if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
  if (!entry.empty() && entry.back() == '.') entry.pop_back();
  if (entry.empty()) return false;
  if (host == entry) return true;
  // The dot before the suffix keeps matches on label boundaries: "example.com" covers
  // "api.example.com" but not "notexample.com".
  return host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
         host[host.size() - entry.size() - 1] == '.';
}

}  // namespace

bool no_proxy_matches(std::string_view no_proxy, std::string_view host_text) {
  std::string host = codec::ascii_lower(host_text);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  Ip host_ip = parse_ip(host);
  std::string list = codec::ascii_lower(no_proxy);
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find_first_of(", \t", at);
    if (end == std::string::npos) end = list.size();
    // Adjacent separators, as in "a, b", give an empty piece, which is skipped.
    if (end > at && entry_matches(list.substr(at, end - at), host, host_ip)) return true;
    at = end + 1;
  }
  return false;
}

std::optional<std::string> proxy_from_environment(std::string_view scheme, std::string_view host,
                                                  const EnvironmentLookup& lookup) {
  if (const char* no_proxy = first_set(lookup, {"no_proxy", "NO_PROXY"}); no_proxy && no_proxy_matches(no_proxy, host))
    return std::nullopt;
  const char* proxy = nullptr;
  if (scheme == "https") {
    proxy = first_set(lookup, {"https_proxy", "HTTPS_PROXY"});
  } else if (scheme == "http") {
    // Upper-case HTTP_PROXY is ignored, as by curl: a CGI program receives request
    // headers as HTTP_* variables.
    proxy = first_set(lookup, {"http_proxy"});
  }
  if (!proxy) proxy = first_set(lookup, {"all_proxy", "ALL_PROXY"});
  if (!proxy) return std::nullopt;
  return std::string(proxy);
}

}  // namespace kestrum::net
