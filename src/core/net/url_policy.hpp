// The classification of hosts and addresses as loopback or internal (not publicly
// routable), which decides where requests of this system may go.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "net/url.hpp"

namespace kestrum::net {

// "localhost", "127.0.0.1" or "::1" (ASCII case ignored).
bool is_loopback_host(std::string_view host);

// Loopback, "*.localhost", and IP address texts that are not publicly routable (see
// is_internal_ipv4 / is_internal_ipv6). Other names are judged when they are resolved.
bool is_internal_rpc_host(std::string_view host);

// Addresses that are not publicly routable: "this network" 0/8, 10/8, carrier-grade NAT
// 100.64/10, loopback 127/8, link-local 169.254/16, 172.16/12, IETF protocol
// assignments 192.0.0/24, documentation 192.0.2/24, 198.51.100/24 and 203.0.113/24, the
// 6to4 relay 192.88.99/24, 192.168/16, benchmarking 198.18/15, multicast 224/4,
// reserved 240/4 and broadcast.
bool is_internal_ipv4(const uint8_t address[4]);
// Unspecified, loopback, IPv4-compatible ::/96, discard 100::/64, local NAT64
// 64:ff9b:1::/48, IETF protocol assignments 2001::/23 (Teredo among them),
// documentation 2001:db8::/32 and 3fff::/20, SRv6 5f00::/16, unique-local fc00::/7,
// link-local fe80::/10, site-local fec0::/10 and multicast ff00::/8; IPv4-mapped,
// IPv4-translated, NAT64 64:ff9b::/96 and 6to4 2002::/16 addresses are judged by the
// IPv4 address they carry.
bool is_internal_ipv6(const uint8_t address[16]);

// The same judgements for a socket address (AF_INET or AF_INET6; other families are
// internal). Loopback: 127/8, ::1, and 127/8 carried in an IPv4-mapped address.
bool is_internal_address(const struct sockaddr* address);
bool is_loopback_address(const struct sockaddr* address);

}  // namespace kestrum::net
