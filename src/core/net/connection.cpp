/*
 * Resolves host names, opens TCP connections and moves bytes over them, in the clear or under TLS,
 * without blocking past a deadline or a stop request for long. Sockets are non-blocking: an
 * operation is tried, and when it would block, Waiter::wait polls in short slices before the
 * retry. The usual path is resolve, Connection::open, start_tls if wanted, then write_all and
 * read_some; once tls_ is set, both go through OpenSSL. A Connection owns its descriptor and its
 * SSL object, and failures come back as HttpFailure values.
 */
#include "net/connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace kestrum::net {

namespace {

using std::chrono::milliseconds;
// The longest single sleep in Waiter::wait and resolve, and so roughly how late a stop request can
// be noticed there.
constexpr milliseconds kSlice{100};

HttpFailure transport(std::string text) {
  return HttpFailure{HttpFailure::Kind::Transport, std::move(text)};
}

std::string errno_text(int error) {
  return std::strerror(error);
}

// The first error OpenSSL queued on this thread (the queue is emptied).
std::string tls_error_text() {
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (!first) return "unknown TLS error";
  char text[256];
  ERR_error_string_n(first, text, sizeof text);
  return text;
}

// A socket BIO that sends with MSG_NOSIGNAL: a peer that hangs up must end the request
// with an error, not the process with SIGPIPE.
int bio_write(BIO* bio, const char* data, int size) {
  // OpenSSL reads these flags after a failed call: a retry flag becomes SSL_ERROR_WANT_WRITE or
  // SSL_ERROR_WANT_READ, which the callers wait on, and a failure without one is final. Flags left
  // from an earlier call would turn a real error into a wait.
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(static_cast<int>(BIO_get_fd(bio, nullptr)), data, static_cast<size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int bio_read(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  // A result of 0 means the peer closed; it sets no retry flag, so OpenSSL takes it as the end of
  // the stream.
  ssize_t n = ::recv(static_cast<int>(BIO_get_fd(bio, nullptr)), data, static_cast<size_t>(size), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

// The descriptor is kept in the BIO's data pointer itself, with nothing allocated. No destroy
// callback is registered, so freeing the BIO leaves the socket open and Connection::close stays
// its one closer.
long bio_ctrl(BIO* bio, int command, long number, void* pointer) {
  switch (command) {
    case BIO_C_SET_FD:
      BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(*static_cast<int*>(pointer))));
      BIO_set_init(bio, 1);
      (void)number;
      return 1;
    case BIO_C_GET_FD: {
      int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
      if (pointer) *static_cast<int*>(pointer) = fd;
      return fd;
    }
    // OpenSSL flushes its BIO during the handshake and takes a result of 0 as failure. Nothing is
    // buffered here, so there is nothing to do but report success.
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

// Built once, at the first call, and kept for the process; the static's initialisation is
// thread-safe. Null if OpenSSL could not allocate it, which start_tls checks for.
BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "kestrum socket");
    if (m) {
      BIO_meth_set_write(m, bio_write);
      BIO_meth_set_read(m, bio_read);
      BIO_meth_set_ctrl(m, bio_ctrl);
    }
    return m;
  }();
  return method;
}

// A name lookup running on a helper thread; shared so that a caller that stops waiting
// can leave it to finish alone.
struct Lookup {
  // The mutex guards done, rc and result. The address list is freed by whichever owner drops the
  // Lookup last, the caller or the helper thread.
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  int rc = 0;
  addrinfo* result = nullptr;
  ~Lookup() {
    if (result) ::freeaddrinfo(result);
  }
};

void run_lookup(const std::shared_ptr<Lookup>& lookup, const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  // Locked only after the blocking lookup has returned, so that resolve can take the mutex and
  // check its waiter meanwhile.
  std::lock_guard lock(lookup->mutex);
  lookup->rc = rc;
  lookup->result = rc == 0 ? found : nullptr;
  lookup->done = true;
  lookup->finished.notify_all();
}

}  // namespace

// An address of neither family gives an empty string. The buffer is sized for IPv6, the longer of
// the two forms.
std::string Address::text() const {
  char out[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, out, sizeof out);
  else if (storage.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, out, sizeof out);
  return out;
}

HttpFailure Waiter::timed_out() const {
  return transport("timed out");
}

// A stop request is tested before the deadline, so a caller that stopped after time ran out still
// gets Stopped and not a timeout.
NetResult<void> Waiter::check() const {
  if (patience_.stop_requested()) return std::unexpected(HttpFailure{HttpFailure::Kind::Stopped, kStoppedByCaller});
  if (Clock::now() >= deadline_) return std::unexpected(timed_out());
  return {};
}

// Waits until `fd` is ready, the deadline or `until` passes, or a stop is requested. With 250 ms
// left it polls for about 100, 100 and 50 ms, checking for a stop before each. Reaching `until`
// gives the same failure as reaching the deadline, so a caller that passes its own limit must know
// which applies.
NetResult<void> Waiter::wait(int fd, short events, Clock::time_point until) const {
  for (;;) {
    if (auto ok = check(); !ok) return ok;
    auto now = Clock::now();
    auto end = std::min(deadline_, until);
    if (now >= end) return std::unexpected(timed_out());
    auto slice = std::min<Clock::duration>(end - now, kSlice);
    pollfd p{fd, events, 0};
    // Rounded up: with 0.4 ms left, rounding down would give poll a timeout of 0 and the loop
    // would spin until the deadline.
    int n = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<milliseconds>(slice).count()));
    if (n > 0) return {};  // ready, or an error the next call will report
    if (n < 0 && errno != EINTR) return std::unexpected(transport("poll failed: " + errno_text(errno)));
  }
}

NetResult<std::vector<Address>> resolve(const std::string& host, uint16_t port, const Waiter& waiter) {
  // Copies each address into storage of its own, so the list can be freed while the result lives
  // on. Families other than IPv4 and IPv6 are dropped, which can leave the result empty.
  auto collect = [](addrinfo* list) {
    std::vector<Address> out;
    for (addrinfo* a = list; a; a = a->ai_next) {
      if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
      Address address;
      std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
      address.length = a->ai_addrlen;
      out.push_back(address);
    }
    return out;
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* numeric = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &numeric) == 0) {
    auto out = collect(numeric);
    ::freeaddrinfo(numeric);
    return out;
  }
  auto lookup = std::make_shared<Lookup>();
  try {
    // getaddrinfo cannot be interrupted, hence the detached thread. It captures copies of the host
    // and the shared pointer, as it may outlive this call when the waiter gives up.
    std::thread([lookup, host, port] { run_lookup(lookup, host, port); }).detach();
  } catch (const std::system_error&) {
    run_lookup(lookup, host, port);  // no thread to be had: look up here
  }
  std::unique_lock lock(lookup->mutex);
  // The waiter is checked without the lock, so the helper can publish its result at that moment.
  // The predicate catches a result set before the wait begins; after the fallback above, done is
  // already true and the loop is skipped.
  while (!lookup->done) {
    lock.unlock();
    if (auto ok = waiter.check(); !ok) return std::unexpected(ok.error());
    lock.lock();
    lookup->finished.wait_for(lock, kSlice, [&] { return lookup->done; });
  }
  if (lookup->rc != 0)
    return std::unexpected(transport("could not resolve host " + host + ": " + ::gai_strerror(lookup->rc)));
  auto out = collect(lookup->result);
  if (out.empty()) return std::unexpected(transport("could not resolve host " + host + ": no address"));
  return out;
}

Connection::~Connection() {
  close();
}

// The source is left with -1 and null, so its destructor closes nothing and the descriptor has one
// owner.
Connection::Connection(Connection&& other) noexcept : fd_(other.fd_), tls_(other.tls_) {
  other.fd_ = -1;
  other.tls_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // What this object held is closed first, or it would leak; the self-assignment test keeps that
    // from closing the connection being assigned.
    close();
    fd_ = std::exchange(other.fd_, -1);
    tls_ = std::exchange(other.tls_, nullptr);
  }
  return *this;
}

// Can be called again without effect, since both members are reset. SSL_free also frees the BIO
// given to it in start_tls.
void Connection::close() {
  if (tls_) SSL_free(tls_);  // no close_notify: the connection is simply dropped
  tls_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Tries the addresses in order and returns the first that connects. If none does, the failure
// carries the reason of the last one tried; an empty list gives "no address".
NetResult<Connection> Connection::open(const std::vector<Address>& addresses, std::string_view host, uint16_t port,
                                       const Waiter& waiter) {
  std::string last_error = "no address";
  for (size_t i = 0; i < addresses.size(); ++i) {
    const Address& address = addresses[i];
    int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last_error = errno_text(errno);
      continue;
    }
    // Owns fd from here on, so each `continue` or return below closes the socket.
    Connection connection(fd);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Every address but the last gets an equal share of the time left, so one that never answers
    // cannot use it all. With 9 s and three addresses the first gets 3 s; if it is refused at
    // once, the second gets about 4.5 s. The last is bound by the deadline alone.
    auto share = Waiter::Clock::time_point::max();
    if (i + 1 < addresses.size()) {
      auto left = waiter.deadline() - Waiter::Clock::now();
      share = Waiter::Clock::now() + left / static_cast<long>(addresses.size() - i);
    }
    int rc = ::connect(fd, address.get(), address.length);
    if (rc != 0 && errno != EINPROGRESS) {
      last_error = errno_text(errno);
      continue;
    }
    if (rc != 0) {
      auto ready = waiter.wait(fd, POLLOUT, share);
      if (!ready) {
        // A stop ends the whole attempt, as does a timeout on the last address; a timeout on an
        // earlier one moves on to the next.
        if (ready.error().kind == HttpFailure::Kind::Stopped || i + 1 == addresses.size())
          return std::unexpected(ready.error().kind == HttpFailure::Kind::Stopped
                                     ? ready.error()
                                     : transport("could not connect to " + std::string(host) + " port " +
                                                 std::to_string(port) + ": timed out"));
        last_error = "timed out";
        continue;
      }
      // Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded.
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0) {
        last_error = errno_text(error);
        continue;
      }
    }
    return connection;
  }
  return std::unexpected(
      transport("could not connect to " + std::string(host) + " port " + std::to_string(port) + ": " + last_error));
}

// Needs an open, connected socket. On failure tls_ may remain set, to be freed by close, and the
// connection is not to be used further. The name check is part of certificate verification, so a
// mismatch ends the handshake only if `context` is set to verify the peer.
NetResult<void> Connection::start_tls(SSL_CTX* context, const std::string& host, const Waiter& waiter) {
  ERR_clear_error();
  BIO_METHOD* method = socket_bio_method();
  tls_ = method ? SSL_new(context) : nullptr;
  BIO* bio = tls_ ? BIO_new(method) : nullptr;
  if (!bio) return std::unexpected(transport("TLS set-up failed: " + tls_error_text()));
  int fd = fd_;
  BIO_ctrl(bio, BIO_C_SET_FD, 0, &fd);
  // Ownership of the BIO passes to tls_. Giving the same one for reading and writing takes a
  // single reference, so it must not be freed separately.
  SSL_set_bio(tls_, bio, bio);
  uint8_t ip[16];
  // Only whether the text parses matters; the 16 bytes have room for either family and are not
  // used again.
  const bool is_ip = inet_pton(AF_INET, host.c_str(), ip) == 1 || inet_pton(AF_INET6, host.c_str(), ip) == 1;
  // A name must be among the certificate's subject alternative names, matched whole or
  // by a wildcard that is a whole label: the subject's common name is never read (it is
  // not meant to carry names), and partial wildcards such as "r*.example" never match.
  SSL_set_hostflags(tls_, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An IP address is matched against the certificate's IP entries and sent without SNI, which
  // carries host names only. A name needs both calls: one tells the server which certificate to
  // present, the other sets what to check it against.
  bool named = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls_), host.c_str()) == 1
                     : SSL_set_tlsext_host_name(tls_, host.c_str()) == 1 && SSL_set1_host(tls_, host.c_str()) == 1;
  if (!named) return std::unexpected(transport("TLS set-up failed for host " + host + ": " + tls_error_text()));
  for (;;) {
    int rc = SSL_connect(tls_);
    if (rc == 1) return {};
    int error = SSL_get_error(tls_, rc);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      if (auto ok = waiter.wait(fd_, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !ok) return ok;
      continue;
    }
    // The verification result comes first because it names the cause more exactly than the general
    // handshake error that follows from it.
    long verify = SSL_get_verify_result(tls_);
    std::string why = verify != X509_V_OK ? std::string("certificate verify failed: ") +
                                                X509_verify_cert_error_string(verify)
                      : error == SSL_ERROR_SYSCALL && errno ? errno_text(errno)
                      : error == SSL_ERROR_SYSCALL          ? "connection closed during the handshake"
                                                            : tls_error_text();
    ERR_clear_error();
    return std::unexpected(transport("TLS handshake with " + host + " failed: " + why));
  }
}

NetResult<void> Connection::write_all(std::string_view data, const Waiter& waiter) {
  while (!data.empty()) {
    if (auto ok = waiter.check(); !ok) return ok;
    if (tls_) {
      // SSL_get_error also looks at this thread's error queue, so an entry left by an earlier call
      // could make a mere wait look like a failure.
      ERR_clear_error();
      size_t written = 0;
      int rc = SSL_write_ex(tls_, data.data(), data.size(), &written);
      if (rc == 1) {
        data.remove_prefix(written);
        continue;
      }
      int error = SSL_get_error(tls_, rc);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        // TLS may need to read in order to write, so the wait follows what OpenSSL asked for.
        // `data` is unchanged on the retry, as OpenSSL requires the same write to be repeated.
        if (auto ok = waiter.wait(fd_, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !ok) return ok;
        continue;
      }
      return std::unexpected(transport("sending failed: " + (error == SSL_ERROR_SYSCALL && errno ? errno_text(errno)
                                                                                               : tls_error_text())));
    }
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      // The socket may take only part: if 4,000 of 10,000 bytes are accepted, the loop goes on
      // with the other 6,000.
      data.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (auto ok = waiter.wait(fd_, POLLOUT); !ok) return ok;
    } else {
      return std::unexpected(transport("sending failed: " + errno_text(errno)));
    }
  }
  return {};
}

// Returns as soon as some bytes arrive, which may be fewer than `size`; for a non-empty buffer, 0
// means the peer has ended the stream.
NetResult<size_t> Connection::read_some(char* buffer, size_t size, const Waiter& waiter) {
  for (;;) {
    if (auto ok = waiter.check(); !ok) return std::unexpected(ok.error());
    if (tls_) {
      ERR_clear_error();
      size_t got = 0;
      int rc = SSL_read_ex(tls_, buffer, size, &got);
      if (rc == 1) return got;
      int error = SSL_get_error(tls_, rc);
      if (error == SSL_ERROR_ZERO_RETURN) return 0;
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (auto ok = waiter.wait(fd_, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !ok)
          return std::unexpected(ok.error());
        continue;
      }
      // The peer closed the socket without a TLS close_notify; this is reported as the end of the
      // stream, like a plain close.
      if (error == SSL_ERROR_SYSCALL && !errno) return 0;
      return std::unexpected(transport("receiving failed: " + (error == SSL_ERROR_SYSCALL ? errno_text(errno)
                                                                                          : tls_error_text())));
    }
    ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (auto ok = waiter.wait(fd_, POLLIN); !ok) return std::unexpected(ok.error());
      continue;
    }
    return std::unexpected(transport("receiving failed: " + errno_text(errno)));
  }
}

// Tells whether a connection kept between requests can be used again, without blocking. Nothing to
// read means it still looks open, though the peer may close it right afterwards, so the next
// request can still fail.
bool Connection::idle_and_alive() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) == 0) return true;
  if (!tls_) return false;  // readable while idle: the peer closed (or sent what nobody asked for)
  // Under TLS the bytes may be records of no data (a session ticket): read them.
  char byte;
  size_t got = 0;
  ERR_clear_error();
  // Peeking makes OpenSSL process the waiting records but leaves application data in place.
  // SSL_ERROR_WANT_READ means they held none and the connection is still up; a byte obtained is
  // data nobody asked for, and a close or an error also counts as not alive.
  int rc = SSL_peek_ex(tls_, &byte, 1, &got);
  bool alive = rc != 1 && SSL_get_error(tls_, rc) == SSL_ERROR_WANT_READ;
  ERR_clear_error();
  return alive;
}

}  // namespace kestrum::net
