// HTTP/1.1 messages of the client: the request text, and an incremental reader of the
// response that keeps the body within a bound and knows when the reply is complete
// (Content-Length, chunked transfer coding, or the end of the connection).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::net {

struct HeaderField {
  std::string name;
  std::string value;
};

// "METHOD target HTTP/1.1", Host, the given fields, Content-Length when there is a
// body, then the body.
std::string format_request(std::string_view method, std::string_view target, std::string_view host,
                           const std::vector<HeaderField>& fields, std::string_view body);

// Seconds from a Retry-After value: a number of seconds, or an HTTP date (then the
// seconds from `now` until it). Nothing for a date in the past or a malformed value.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

class ResponseReader {
 public:
  enum class State { NeedMore, Done, Failed, TooLarge };
  static constexpr size_t kMaxHeadBytes = 64 << 10;

  // `max_body`: the largest body kept. `head_only`: the reply to CONNECT, which ends
  // with its head when it succeeds.
  explicit ResponseReader(size_t max_body, bool head_only = false) : max_body_(max_body), head_only_(head_only) {}

  // Consumes received bytes. Bytes after a complete reply are left unread (reported by
  // `leftover`).
  State feed(std::string_view data);
  // The connection ended: Done when the reply was complete or runs to the end of the
  // connection, Failed otherwise.
  State end_of_stream();

  State state() const { return state_; }
  bool started() const { return received_any_; }
  const std::string& error() const { return error_; }
  int status() const { return status_; }
  std::string& body() { return body_; }
  std::optional<std::string> retry_after() const { return retry_after_; }
  // Whether the connection can carry another request after this reply.
  bool reusable() const { return state_ == State::Done && keep_alive_ && mode_ != Mode::UntilClose && leftover_.empty(); }
  const std::string& leftover() const { return leftover_; }

 private:
  enum class Mode { Head, Length, ChunkSize, ChunkData, ChunkDataEnd, Trailers, UntilClose };
  State fail(std::string text);
  State parse_head(std::string_view head);
  State append_body(std::string_view data);
  State done();

  size_t max_body_;
  bool head_only_;
  State state_ = State::NeedMore;
  Mode mode_ = Mode::Head;
  bool received_any_ = false;
  std::string pending_;  // bytes of a head or chunk line not yet complete
  std::string body_;
  std::string leftover_;
  std::string error_;
  int status_ = 0;
  bool keep_alive_ = false;
  uint64_t remaining_ = 0;  // of the body (Length) or of the current chunk
  std::optional<std::string> retry_after_;
};

}  // namespace kestrum::net
