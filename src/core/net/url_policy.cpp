#include "net/url_policy.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <idn2.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "codec/unicode.hpp"

namespace kestrum::net {

namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x80; });
}

struct UrlHandle {
  CURLU* url = curl_url();
  ~UrlHandle() { curl_url_cleanup(url); }
};

std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || !value) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

bool has_url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  bool present = curl_url_get(url, part, &value, 0) == CURLUE_OK && value;
  if (value) curl_free(value);
  return present;
}

// The ASCII form of an internationalised host name, converted as libcurl converts it
// when it connects (UTS #46 non-transitional processing, transitional as a fallback),
// but from UTF-8 whatever the process locale is.
std::expected<std::string, std::string> idna_to_ascii(const std::string& host) {
  char* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(host.c_str()), reinterpret_cast<uint8_t**>(&out),
                          IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK)
    rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(host.c_str()), reinterpret_cast<uint8_t**>(&out),
                        IDN2_TRANSITIONAL);
  if (rc != IDN2_OK) return std::unexpected(std::string("host has no ASCII form: ") + idn2_strerror(rc));
  std::string ascii(out);
  idn2_free(out);
  return ascii;
}

bool in_v4(const uint8_t a[4], uint8_t b0, uint8_t b1, uint8_t b2, int prefix) {
  uint32_t addr = (uint32_t(a[0]) << 24) | (uint32_t(a[1]) << 16) | (uint32_t(a[2]) << 8) | a[3];
  uint32_t net = (uint32_t(b0) << 24) | (uint32_t(b1) << 16) | (uint32_t(b2) << 8);
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
  return (addr & mask) == (net & mask);
}

// Whether the first `prefix` bits of `a` equal those of `net`.
bool in_v6(const uint8_t a[16], std::initializer_list<uint8_t> net, int prefix) {
  auto it = net.begin();
  for (int i = 0; i < 16 && prefix > 0; ++i, prefix -= 8) {
    uint8_t want = it != net.end() ? *it++ : 0;
    uint8_t mask = prefix >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - prefix));
    if ((a[i] & mask) != (want & mask)) return false;
  }
  return true;
}

bool loopback_ipv6(const uint8_t a[16]) {
  static constexpr uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::equal(a, a + 16, one);
}

}  // namespace

std::expected<ParsedUrl, std::string> parse_url(std::string_view text) {
  UrlHandle handle;
  if (!handle.url) return std::unexpected("out of memory");
  std::string owned(text);
  CURLUcode rc = curl_url_set(handle.url, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  ParsedUrl out;
  out.scheme = codec::ascii_lower(url_part(handle.url, CURLUPART_SCHEME));
  out.has_user = !url_part(handle.url, CURLUPART_USER).empty();
  out.has_password = has_url_part(handle.url, CURLUPART_PASSWORD);
  out.request_url = owned;
  std::string written = url_part(handle.url, CURLUPART_HOST);
  std::string host = written;
  bool web = out.scheme == "http" || out.scheme == "https";
  if (web && !host.empty() && host.front() != '[') {
    // The client resolves a host as its ASCII form and without a final dot; judge
    // exactly that form.
    if (!is_ascii(host)) {
      auto ascii = idna_to_ascii(host);
      if (!ascii) return std::unexpected(ascii.error());
      host = std::move(*ascii);
    }
    if (host.size() > 1 && host.back() == '.') host.pop_back();
    if (host != written) {
      // Re-parse with the converted host so that numeric IPv4 spellings come out as the
      // address they denote, as they do for a host written in ASCII.
      if (curl_url_set(handle.url, CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK)
        return std::unexpected("invalid host after conversion: " + host);
      std::string rebuilt = url_part(handle.url, CURLUPART_URL);
      UrlHandle again;
      if (!again.url) return std::unexpected("out of memory");
      rc = curl_url_set(again.url, CURLUPART_URL, rebuilt.c_str(), CURLU_NON_SUPPORT_SCHEME);
      if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
      host = url_part(again.url, CURLUPART_HOST);
      out.request_url = url_part(again.url, CURLUPART_URL);
      out.host_converted = true;
    }
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  out.host = web ? codec::ascii_lower(host) : host;
  std::string port = url_part(handle.url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  out.port = port.empty() ? 0 : static_cast<uint16_t>(std::strtoul(port.c_str(), nullptr, 10));
  return out;
}

bool is_loopback_host(std::string_view host) {
  std::string h = codec::ascii_lower(host);
  return h == "localhost" || h == "127.0.0.1" || h == "::1";
}

bool is_internal_ipv4(const uint8_t a[4]) {
  return in_v4(a, 0, 0, 0, 8) || in_v4(a, 10, 0, 0, 8) || in_v4(a, 100, 64, 0, 10) || in_v4(a, 127, 0, 0, 8) ||
         in_v4(a, 169, 254, 0, 16) || in_v4(a, 172, 16, 0, 12) || in_v4(a, 192, 0, 0, 24) ||
         in_v4(a, 192, 0, 2, 24) || in_v4(a, 192, 88, 99, 24) || in_v4(a, 192, 168, 0, 16) ||
         in_v4(a, 198, 18, 0, 15) || in_v4(a, 198, 51, 100, 24) || in_v4(a, 203, 0, 113, 24) ||
         in_v4(a, 224, 0, 0, 4) || in_v4(a, 240, 0, 0, 4);
}

bool is_internal_ipv6(const uint8_t a[16]) {
  // Forms that carry an IPv4 address: judged by that address.
  if (in_v6(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96)) return is_internal_ipv4(a + 12);    // mapped
  if (in_v6(a, {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0}, 96)) return is_internal_ipv4(a + 12);    // translated
  if (in_v6(a, {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0}, 96)) return is_internal_ipv4(a + 12);  // NAT64
  if (in_v6(a, {0x20, 0x02}, 16)) return is_internal_ipv4(a + 2);                                   // 6to4
  return in_v6(a, {}, 96) ||                                       // ::, ::1 and IPv4-compatible
         in_v6(a, {0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01}, 48) ||     // local-use NAT64
         in_v6(a, {0x01, 0x00, 0, 0, 0, 0, 0, 0}, 64) ||           // discard
         in_v6(a, {0x20, 0x01, 0x00, 0x00}, 23) ||                 // IETF protocol assignments
         in_v6(a, {0x20, 0x01, 0x0D, 0xB8}, 32) ||                 // documentation
         in_v6(a, {0x3F, 0xFF, 0x00}, 20) ||                       // documentation
         in_v6(a, {0x5F, 0x00}, 16) ||                             // SRv6 segment identifiers
         in_v6(a, {0xFC}, 7) ||                                    // unique local
         in_v6(a, {0xFE, 0x80}, 10) ||                             // link-local
         in_v6(a, {0xFE, 0xC0}, 10) ||                             // site-local
         in_v6(a, {0xFF}, 8);                                      // multicast
}

bool is_internal_rpc_host(std::string_view host) {
  std::string h = codec::ascii_lower(codec::trim_white_space(host));
  if (is_loopback_host(h)) return true;
  if (h.size() >= 10 && h.compare(h.size() - 10, 10, ".localhost") == 0) return true;
  uint8_t v4[4];
  if (inet_pton(AF_INET, h.c_str(), v4) == 1) return is_internal_ipv4(v4);
  uint8_t v6[16];
  if (inet_pton(AF_INET6, h.c_str(), v6) == 1) return is_internal_ipv6(v6);
  return false;
}

bool is_internal_address(const struct sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return is_internal_ipv4(reinterpret_cast<const uint8_t*>(&in->sin_addr));
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    return is_internal_ipv6(reinterpret_cast<const uint8_t*>(&in6->sin6_addr));
  }
  return true;
}

bool is_loopback_address(const struct sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return reinterpret_cast<const uint8_t*>(&in->sin_addr)[0] == 127;
  }
  if (address->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    if (loopback_ipv6(a)) return true;
    return in_v6(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96) && a[12] == 127;
  }
  return false;
}

}  // namespace kestrum::net
