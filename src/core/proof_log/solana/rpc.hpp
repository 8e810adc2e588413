// JSON-RPC 2.0 calls to a Solana cluster's endpoint, and readers for the parts of their
// answers the proof log relies on. A busy endpoint (HTTP 429 or 503) is asked again
// within the caller's patience, after the time its Retry-After header names.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json/value.hpp"
#include "net/http_client.hpp"
#include "net/patience.hpp"

namespace kestrum::proof_log {

inline constexpr std::string_view kRpcContext = "public rpc proof log adaptor";

// The refusal of an endpoint whose host or address is not public.
KestrumError internal_host_refused();

// Returned when the caller asked to stop; the binding raises the caller's own
// exception (KeyboardInterrupt) instead.
KestrumError stopped_by_caller();

class SolanaRpc {
 public:
  // Never wait longer than this for a busy endpoint, whatever its Retry-After says.
  static constexpr std::chrono::seconds kMaxRetryAfter{30};

  explicit SolanaRpc(net::Endpoint endpoint) : http_(std::move(endpoint)) {}

  const std::string& url() const { return http_.url(); }

  enum class WhenBusy { Retry, Fail };

  // One call; the whole response value, also when it carries an `error` member.
  // `no_response` (when given) is set when the request failed without any answer
  // (connection, TLS or timeout), so the caller cannot know whether it arrived.
  Result<json::Value> call(std::string_view method, std::vector<json::Value> params, const net::Patience& patience,
                           WhenBusy busy = WhenBusy::Retry, bool* no_response = nullptr);

  // One call whose response must not carry an `error` member ("rpc returned error: ").
  Result<json::Value> request(std::string_view method, std::vector<json::Value> params,
                              const net::Patience& patience, bool* no_response = nullptr);

 private:
  net::HttpClient http_;
};

// The response's `error` member, or null.
const json::Value* rpc_error(const json::Value& response);
// "rpc returned error: " and the member as compact JSON.
KestrumError rpc_error_failure(const json::Value& error);
// Whether the error is JSON-RPC's "method not found" (code -32601).
bool is_method_not_found(const json::Value& error);

// Walks member names from the top; null when a member is missing or a step is not an
// object.
const json::Value* json_path(const json::Value& value, std::initializer_list<std::string_view> path);
// The text (or non-negative 64-bit integer) at `path`; otherwise a Runtime failure with
// `message`.
Result<std::string> json_path_str(const json::Value& value, std::initializer_list<std::string_view> path,
                                  const char* message);
Result<uint64_t> json_path_u64(const json::Value& value, std::initializer_list<std::string_view> path,
                               const char* message);
// The array under `key`, or null.
const json::Value* json_path_array(const json::Value& value, std::string_view key);
// The text of a string value, or null.
const std::string* as_text(const json::Value* value);
// A non-negative integer that fits 64 bits, or false.
bool as_u64(const json::Value* value, uint64_t& out);

}  // namespace kestrum::proof_log
