// A small HTTP client for JSON-RPC: POST with a JSON body, no redirects, server
// certificates verified, bounded replies, and connections only to addresses the
// endpoint's rule admits.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/patience.hpp"
#include "net/proxy.hpp"

typedef void CURL;
typedef void CURLM;

namespace kestrum::net {

// Which addresses a connection to the endpoint may reach.
enum class AddressRule {
  PublicOnly,    // never an internal address (see is_internal_address)
  LoopbackOnly,  // a node on this machine: loopback addresses only, never through a proxy
};

struct Endpoint {
  std::string url;     // where requests go
  std::string scheme;  // "http" or "https"
  std::string host;    // the host as the policy judged it
  AddressRule rule = AddressRule::PublicOnly;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::optional<std::chrono::seconds> retry_after;  // from a Retry-After header
};

struct HttpFailure {
  enum class Kind {
    Transport,       // no response: connection, TLS or timeout failure
    AddressRefused,  // the endpoint resolved to an address its rule refuses
    TooLarge,        // the reply is larger than the client keeps
    Stopped,         // the caller asked to stop
  } kind;
  std::string text;
};

class HttpClient {
 public:
  // Limit of one request (connection, sending and receiving together).
  static constexpr std::chrono::seconds kRequestLimit{30};
  // Largest reply kept in memory; JSON-RPC answers of this system are a few KiB.
  static constexpr size_t kMaxReplyBytes = 4 << 20;

  explicit HttpClient(Endpoint endpoint, EnvironmentLookup environment = nullptr);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const Endpoint& endpoint() const { return endpoint_; }

  // One POST. The request may take kRequestLimit, but no longer than what is left of
  // `patience` (at least two seconds). Any HTTP status is a response; the caller judges it.
  std::expected<HttpResponse, HttpFailure> post_json(std::string_view body, const Patience& patience);

 private:
  Endpoint endpoint_;
  EnvironmentLookup environment_;
  std::timed_mutex mutex_;  // one transfer at a time on the handle
  CURL* handle_;
  CURLM* multi_;  // runs the handle's transfers, so that waits can be interrupted
};

}  // namespace kestrum::net
