// One TCP connection of the HTTP client, optionally carrying TLS: non-blocking, every
// wait bounded by the request's deadline and cut into slices of at most 100 ms in which
// the caller's stop check is asked, so that Ctrl-C ends a stalled request promptly.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/patience.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace kestrum::net {

struct HttpFailure {
  enum class Kind {
    Transport,       // no response: connection, TLS or timeout failure
    AddressRefused,  // the endpoint resolved to an address its rule refuses
    TooLarge,        // the reply is larger than the client keeps
    Stopped,         // the caller asked to stop
  } kind;
  std::string text;
};

template <typename T>
using NetResult = std::expected<T, HttpFailure>;

// The deadline of one request and the caller's stop check.
class Waiter {
 public:
  using Clock = std::chrono::steady_clock;
  Waiter(Clock::time_point deadline, const Patience& patience) : deadline_(deadline), patience_(patience) {}

  Clock::time_point deadline() const { return deadline_; }
  // Waits until `fd` is ready for `events` (POLLIN / POLLOUT), or until `until` if that
  // comes before the deadline.
  NetResult<void> wait(int fd, short events, Clock::time_point until = Clock::time_point::max()) const;
  // Fails when the caller has asked to stop or the deadline has passed.
  NetResult<void> check() const;
  HttpFailure timed_out() const;

 private:
  Clock::time_point deadline_;
  const Patience& patience_;
};

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  std::string text() const;  // "127.0.0.1" or "::1"
};

// The addresses of `host` (an IP address text or a name), in the resolver's order. A
// name is resolved on a helper thread so that the wait can end when asked.
NetResult<std::vector<Address>> resolve(const std::string& host, uint16_t port, const Waiter& waiter);

// How a client finds addresses: `resolve`, or a stand-in given by a test.
using Resolver =
    std::function<NetResult<std::vector<Address>>(const std::string& host, uint16_t port, const Waiter& waiter)>;

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;

  // Connects to the first of `addresses` that answers; each but the last may take a
  // share of the time left, so that one unreachable address cannot use all of it.
  static NetResult<Connection> open(const std::vector<Address>& addresses, std::string_view host, uint16_t port,
                                    const Waiter& waiter);

  // TLS over the connection, the server's certificate verified for `host` (a name or
  // an IP address text) against the trust store of `context`.
  NetResult<void> start_tls(SSL_CTX* context, const std::string& host, const Waiter& waiter);

  NetResult<void> write_all(std::string_view data, const Waiter& waiter);
  // Some bytes (at most `size`), or 0 at the end of the stream.
  NetResult<size_t> read_some(char* buffer, size_t size, const Waiter& waiter);

  bool is_open() const { return fd_ >= 0; }
  // Whether an idle connection is still usable: open, and nothing (not even the end of
  // the stream) waiting to be read.
  bool idle_and_alive() const;

 private:
  explicit Connection(int fd) : fd_(fd) {}
  void close();
  int fd_ = -1;
  SSL* tls_ = nullptr;
};

}  // namespace kestrum::net
