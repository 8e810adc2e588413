#include "net/http_client.hpp"

#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <new>

#include "net/url_policy.hpp"

namespace kestrum::net {

namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool admitted(AddressRule rule, const sockaddr* address) {
  return rule == AddressRule::LoopbackOnly ? is_loopback_address(address) : !is_internal_address(address);
}

// State shared with libcurl's callbacks during one transfer.
struct Transfer {
  std::string body;
  bool too_large = false;
  bool check_addresses = true;  // false when the connection goes to a proxy
  bool refused = false;
  AddressRule rule = AddressRule::PublicOnly;
  const Patience* patience = nullptr;
  bool stopped = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->body.size() + n > HttpClient::kMaxReplyBytes) {
    t->too_large = true;
    return 0;  // anything but `n` ends the transfer
  }
  t->body.append(data, n);
  return n;
}

// Every socket the transfer opens is judged by the address it will connect to, so a
// name that resolves to an internal address (now, or after a change of its DNS answer)
// is refused as if the address had been written.
curl_socket_t open_socket(void* user, curlsocktype, struct curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (t->check_addresses && !admitted(t->rule, &address->addr)) {
    t->refused = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Runs the transfer on the calling thread, asking the caller's stop check at least every
// 100 ms (also while nothing arrives), so Ctrl-C ends a slow request promptly.
CURLcode perform(CURLM* multi, CURL* h, Transfer& t) {
  if (curl_multi_add_handle(multi, h) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode rc = CURLE_OK;
  for (int running = 1;;) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (!running) {
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left))
        if (m->msg == CURLMSG_DONE && m->easy_handle == h) rc = m->data.result;
      break;
    }
    if (t.patience && t.patience->stop_requested()) {
      t.stopped = true;
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_poll(multi, nullptr, 0, 100, nullptr) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(multi, h);
  return rc;
}

// Through a proxy the connection goes to the proxy, which resolves the endpoint itself;
// the endpoint's own addresses are judged here first. A name that does not resolve here
// is left to the proxy (networks that reach the Internet only through a proxy often
// resolve nothing outside).
bool resolved_addresses_admitted(const Endpoint& endpoint) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(endpoint.host.c_str(), nullptr, &hints, &found) != 0) return true;
  bool ok = true;
  for (addrinfo* a = found; a; a = a->ai_next) ok = ok && admitted(endpoint.rule, a->ai_addr);
  ::freeaddrinfo(found);
  return ok;
}

}  // namespace

HttpClient::HttpClient(Endpoint endpoint, EnvironmentLookup environment)
    : endpoint_(std::move(endpoint)), environment_(std::move(environment)) {
  if (!environment_) environment_ = [](const char* name) -> const char* { return std::getenv(name); };
  init_curl_once();
  handle_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (!handle_ || !multi_) {
    if (handle_) curl_easy_cleanup(handle_);
    if (multi_) curl_multi_cleanup(multi_);
    throw std::bad_alloc();
  }
}

HttpClient::~HttpClient() {
  curl_easy_cleanup(handle_);
  curl_multi_cleanup(multi_);
}

std::expected<HttpResponse, HttpFailure> HttpClient::post_json(std::string_view body, const Patience& patience) {
  using std::chrono::milliseconds;
  // One transfer at a time on the handle; a caller waiting for another thread's
  // transfer still answers its stop check.
  std::unique_lock lock(mutex_, std::defer_lock);
  while (!lock.try_lock_for(milliseconds(50)))
    if (patience.stop_requested()) return std::unexpected(HttpFailure{HttpFailure::Kind::Stopped, kStoppedByCaller});
  const std::string& url = endpoint_.url;
  Transfer t;
  t.rule = endpoint_.rule;
  t.patience = &patience;
  std::optional<std::string> proxy;
  if (endpoint_.rule == AddressRule::PublicOnly)
    proxy = proxy_from_environment(endpoint_.scheme, endpoint_.host, environment_);
  if (proxy) {
    t.check_addresses = false;
    if (!resolved_addresses_admitted(endpoint_))
      return std::unexpected(HttpFailure{HttpFailure::Kind::AddressRefused, "endpoint resolves to a refused address"});
  }
  auto limit = std::chrono::duration_cast<milliseconds>(
      std::clamp<Patience::Clock::duration>(patience.remaining(), std::chrono::seconds(2), kRequestLimit));

  CURL* h = handle_;
  char error[CURL_ERROR_SIZE] = {};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The proxy decided above, and nothing else: an empty text disables libcurl's own
  // reading of the environment, and an empty no-proxy list keeps it from overruling.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBytes));
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  CURLcode rc = perform(multi_, h, t);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t retry_after = 0;
  curl_easy_getinfo(h, CURLINFO_RETRY_AFTER, &retry_after);
  curl_slist_free_all(headers);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  if (t.refused)
    return std::unexpected(HttpFailure{HttpFailure::Kind::AddressRefused, "endpoint resolves to a refused address"});
  if (t.stopped) return std::unexpected(HttpFailure{HttpFailure::Kind::Stopped, kStoppedByCaller});
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(
        HttpFailure{HttpFailure::Kind::TooLarge,
                    "response larger than " + std::to_string(kMaxReplyBytes) + " bytes (" + url + ")"});
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (error[0]) text += std::string(": ") + error;
    return std::unexpected(HttpFailure{HttpFailure::Kind::Transport, text + " (" + url + ")"});
  }
  HttpResponse response{status, std::move(t.body), std::nullopt};
  if (retry_after > 0) response.retry_after = std::chrono::seconds(retry_after);
  return response;
}

}  // namespace kestrum::net
