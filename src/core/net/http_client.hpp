// A small HTTP/1.1 client for JSON-RPC: POST with a JSON body, no redirects, server
// certificates verified, bounded replies, connections only to addresses the endpoint's
// rule admits, proxies from the environment, and one connection kept for the next
// request. It runs on the OpenSSL linked into this module and nothing else.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/connection.hpp"
#include "net/patience.hpp"
#include "net/proxy.hpp"
#include "net/trust_store.hpp"
#include "net/url.hpp"

namespace kestrum::net {

// Which addresses a connection to the endpoint may reach.
enum class AddressRule {
  PublicOnly,    // never an internal address (see is_internal_address)
  LoopbackOnly,  // a node on this machine: loopback addresses only, never through a proxy
};

struct Endpoint {
  ParsedUrl url;  // url.request_url is where requests go; url.host as the policy judged it
  AddressRule rule = AddressRule::PublicOnly;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::optional<std::chrono::seconds> retry_after;  // from a Retry-After header
};

class HttpClient {
 public:
  // Limit of one request (connection, sending and receiving together).
  static constexpr std::chrono::seconds kRequestLimit{30};
  // Largest reply kept in memory; JSON-RPC answers of this system are a few KiB.
  static constexpr size_t kMaxReplyBytes = 4 << 20;

  // `environment` and `resolver` default to the process environment and the system's
  // resolver.
  explicit HttpClient(Endpoint endpoint, EnvironmentLookup environment = nullptr, Resolver resolver = nullptr);

  const Endpoint& endpoint() const { return endpoint_; }
  const std::string& url() const { return endpoint_.url.request_url; }

  // One POST. The request may take kRequestLimit, but no longer than what is left of
  // `patience` (at least two seconds). Any HTTP status is a response; the caller judges it.
  std::expected<HttpResponse, HttpFailure> post_json(std::string_view body, const Patience& patience);

 private:
  struct Route;  // where the connection goes: the endpoint itself or a proxy
  NetResult<Route> route(const Waiter& waiter);
  NetResult<Connection> connect(const Route& route, const Waiter& waiter);
  NetResult<TlsContext> tls();
  NetResult<HttpResponse> exchange(Connection& connection, const Route& route, std::string_view body,
                                   const Waiter& waiter, bool* reusable, bool* nothing_received);

  Endpoint endpoint_;
  EnvironmentLookup environment_;
  Resolver resolve_;
  std::timed_mutex mutex_;  // one request at a time; guards what follows
  TlsContext tls_;          // made at the first https request
  Connection idle_;         // kept after a reply that allows another request
  std::string idle_route_;  // the route of `idle_` (its proxy, or empty)
};

}  // namespace kestrum::net
