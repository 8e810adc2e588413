/*
 * Posts one JSON-RPC request over HTTP and turns a failed exchange into a KestrumError under one
 * shared context. SolanaRpc::call builds the body, sends it, waits out a busy endpoint and parses
 * the answer; SolanaRpc::request runs on top of it and also fails when the answer carries an error
 * member. The free functions then read the parsed value. Those that return pointers point into
 * that value, so the response must outlive them.
 */
#include "proof_log/solana/rpc.hpp"

#include <algorithm>

namespace kestrum::proof_log {

namespace {

KestrumError runtime(std::string message) {
  return KestrumError::runtime(kRpcContext, std::move(message));
}

bool busy_status(long status) {
  return status == 429 || status == 503;
}

}  // namespace

KestrumError internal_host_refused() {
  return KestrumError::validation(kRpcContext, "Solana RPC URL host must not be loopback, private, or link-local");
}

KestrumError stopped_by_caller() {
  return runtime(kStoppedByCaller);
}

// `no_response` is set to true on a transport failure and never cleared here, so the caller must
// start it at false.
Result<json::Value> SolanaRpc::call(std::string_view method, std::vector<json::Value> params,
                                    const net::Patience& patience, WhenBusy busy, bool* no_response) {
  json::Value request = json::Value::object({{"id", json::Value::unsigned_number(1)},
                                             {"jsonrpc", json::Value::text("2.0")},
                                             {"method", json::Value::text(std::string(method))},
                                             {"params", json::Value::array(std::move(params))}});
  // Serialised once, before the loop, so a retry sends exactly the same bytes.
  const std::string body = json::to_json(request);
  auto backoff = std::chrono::milliseconds(500);
  for (;;) {
    auto response = http_.post_json(body, patience);
    if (!response) {
      using Kind = net::HttpFailure::Kind;
      switch (response.error().kind) {
        case Kind::AddressRefused: return fail(internal_host_refused());
        case Kind::Stopped: return fail(stopped_by_caller());
        // A transport failure shares its message with an oversized answer but alone sets the flag:
        // an answer that was too large still shows that the endpoint replied.
        case Kind::Transport:
          if (no_response) *no_response = true;
          [[fallthrough]];
        case Kind::TooLarge: return fail(runtime("failed rpc request: " + response.error().text));
      }
    }
    // With WhenBusy::Fail a 429 or 503 skips this block and ends as an ordinary HTTP status
    // failure below.
    if (busy_status(response->status) && busy == WhenBusy::Retry) {
      // Wait as long as the endpoint asks (or back off), if that fits in the patience
      // left; a wait that cannot fit fails now rather than at the deadline.
      auto wait = response->retry_after ? std::chrono::duration_cast<std::chrono::milliseconds>(*response->retry_after)
                                        : backoff;
      // The delay doubles on each busy answer, also when Retry-After supplied the wait. Without
      // that header the waits run 500, 1000, 2000, 4000 and then 8000 ms each time.
      backoff = std::min(backoff * 2, std::chrono::milliseconds(8000));
      // The second test is strict because a wait that used up all the patience would leave no time
      // to ask again. A Retry-After of 31 seconds is refused even with minutes left, and control
      // falls through to the status failure.
      bool fits = wait <= kMaxRetryAfter && wait < patience.remaining();
      if (fits) {
        if (!patience.sleep(wait)) return fail(stopped_by_caller());
        continue;
      }
    }
    if (response->status >= 400)
      return fail(
          runtime("failed rpc request: HTTP status " + std::to_string(response->status) + " for url (" + url() + ")"));
    auto value = json::parse<json::Value>(response->body);
    if (!value) return fail(KestrumError::serialization(kRpcContext, "failed to parse rpc response: " + value.error()));
    return std::move(*value);
  }
}

Result<json::Value> SolanaRpc::request(std::string_view method, std::vector<json::Value> params,
                                       const net::Patience& patience, bool* no_response) {
  auto response = call(method, std::move(params), patience, WhenBusy::Retry, no_response);
  if (!response) return response;
  if (const json::Value* error = rpc_error(*response)) return fail(rpc_error_failure(*error));
  return response;
}

// A response that is not an object counts as having no error, so `request` passes it on and the
// path readers then find nothing in it.
const json::Value* rpc_error(const json::Value& response) {
  return response.is_object() ? response.find("error") : nullptr;
}

KestrumError rpc_error_failure(const json::Value& error) {
  return runtime("rpc returned error: " + json::to_json(error));
}

bool is_method_not_found(const json::Value& error) {
  const json::Value* code = error.is_object() ? error.find("code") : nullptr;
  return code && code->kind == json::Value::Kind::Number && code->number.kind == json::Number::Kind::Signed &&
         code->number.i == -32601;
}

const json::Value* json_path(const json::Value& value, std::initializer_list<std::string_view> path) {
  const json::Value* at = &value;
  // An empty path yields `value` itself. For {"result", "value"} the loop steps into `result`,
  // checks that it is an object, then looks up `value` in it.
  for (auto key : path) {
    if (!at->is_object()) return nullptr;
    at = at->find(key);
    if (!at) return nullptr;
  }
  return at;
}

const std::string* as_text(const json::Value* value) {
  return value && value->kind == json::Value::Kind::String ? &value->string : nullptr;
}

bool as_u64(const json::Value* value, uint64_t& out) {
  // `out` is written only on success, so callers must test the result before reading it, as
  // json_path_u64 does.
  if (!value || value->kind != json::Value::Kind::Number || value->number.kind != json::Number::Kind::Unsigned)
    return false;
  out = value->number.u;
  return true;
}

Result<std::string> json_path_str(const json::Value& value, std::initializer_list<std::string_view> path,
                                  const char* message) {
  // as_text accepts null, so a missing member and one of another type both end in the same
  // `message`.
  const std::string* text = as_text(json_path(value, path));
  if (!text) return fail(runtime(message));
  return *text;
}

Result<uint64_t> json_path_u64(const json::Value& value, std::initializer_list<std::string_view> path,
                               const char* message) {
  uint64_t out;
  if (!as_u64(json_path(value, path), out)) return fail(runtime(message));
  return out;
}

const json::Value* json_path_array(const json::Value& value, std::string_view key) {
  const json::Value* v = value.is_object() ? value.find(key) : nullptr;
  return v && v->kind == json::Value::Kind::Array ? v : nullptr;
}

}  // namespace kestrum::proof_log
