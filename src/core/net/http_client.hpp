// A small HTTP client for JSON-RPC: POST with a JSON body, 30-second overall and
// connect limits, no redirects, server certificates verified.
#pragma once

#include <expected>
#include <string>
#include <string_view>

typedef void CURL;

namespace kestrum::net {

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The response body of a POST, or a description of why there is none (transport
  // failure, timeout, or an HTTP status of 400 or above).
  std::expected<std::string, std::string> post_json(const std::string& url, std::string_view body);

 private:
  CURL* handle_;
};

}  // namespace kestrum::net
