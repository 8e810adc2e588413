// The proxy that the standard environment variables name for a request, so that the
// HTTP client knows whether its connection goes to the endpoint itself (and can judge
// the address it reaches) or to a proxy.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::net {

// Reads one environment variable; null when it is not set.
using EnvironmentLookup = std::function<const char*(const char*)>;

// The rules of curl and most tools: "https_proxy" or "HTTPS_PROXY" for https, "http_proxy" (lower case
// only) for http, then "all_proxy" or "ALL_PROXY"; none when "no_proxy" / "NO_PROXY"
// matches the host. Empty values count as unset.
std::optional<std::string> proxy_from_environment(std::string_view scheme, std::string_view host,
                                                  const EnvironmentLookup& lookup);

// Whether a no_proxy list (entries separated by commas or white space) covers `host`:
// "*" covers every host; a name covers itself and its subdomains (a leading dot is
// ignored); an IP address covers itself, and an address with "/bits" its network.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

}  // namespace kestrum::net
