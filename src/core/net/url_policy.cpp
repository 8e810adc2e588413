/*
 * Classifies hosts and addresses by comparing their leading bits with fixed network prefixes. Text
 * and socket addresses are both reduced to raw bytes in network order and meet in is_internal_ipv4
 * and is_internal_ipv6, so a literal and a resolved address get the same verdict. IPv6 forms that
 * embed an IPv4 address are handed to the IPv4 table before the IPv6 ranges are tried. The
 * functions hold no state.
 */
#include "net/url_policy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "codec/unicode.hpp"

namespace kestrum::net {

namespace {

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
    // Bytes missing from the list count as zero, so an empty list with prefix 96 asks for 96 zero
    // bits.
    uint8_t want = it != net.end() ? *it++ : 0;
    // For fe80::/10 the second byte is masked with 0xC0, so 0x80 to 0xBF match and 0xC0 does not.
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
  // The length test keeps the offset from wrapping below zero, and the leading dot keeps
  // "notlocalhost" from matching.
  if (h.size() >= 10 && h.compare(h.size() - 10, 10, ".localhost") == 0) return true;
  uint8_t v4[4];
  // inet_pton reads only four decimal parts, and below only IPv6 without brackets. Spellings such
  // as "0x7f.1" are recognised once parse_url has turned them into a dotted quad.
  if (inet_pton(AF_INET, h.c_str(), v4) == 1) return is_internal_ipv4(v4);
  uint8_t v6[16];
  if (inet_pton(AF_INET6, h.c_str(), v6) == 1) return is_internal_ipv6(v6);
  return false;
}

bool is_internal_address(const struct sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    // sin_addr is stored in network order, so its first byte in memory is the first of the dotted
    // quad on any machine.
    return is_internal_ipv4(reinterpret_cast<const uint8_t*>(&in->sin_addr));
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    return is_internal_ipv6(reinterpret_cast<const uint8_t*>(&in6->sin6_addr));
  }
  // An unknown family counts as internal here but not as loopback below, so neither answer
  // presents it as public or local.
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
    // Byte 12 is the first byte of the embedded IPv4 address.
    return in_v6(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96) && a[12] == 127;
  }
  return false;
}

}  // namespace kestrum::net
