#include "net/http_client.hpp"

#include <cstdlib>

#include "codec/base64.hpp"
#include "net/http_message.hpp"
#include "net/url_policy.hpp"

namespace kestrum::net {

namespace {

bool admitted(AddressRule rule, const sockaddr* address) {
  return rule == AddressRule::LoopbackOnly ? is_loopback_address(address) : !is_internal_address(address);
}

HttpFailure transport(std::string text) {
  return HttpFailure{HttpFailure::Kind::Transport, std::move(text)};
}

HttpFailure refused() {
  return HttpFailure{HttpFailure::Kind::AddressRefused, "endpoint resolves to a refused address"};
}

// Host and port as a CONNECT request names them.
std::string host_and_port(const ParsedUrl& url) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  return host + ":" + std::to_string(url.port);
}

// Reads one reply into `reader`; the stream's end is reported to it.
NetResult<void> read_reply(Connection& connection, ResponseReader& reader, const Waiter& waiter) {
  char buffer[64 << 10];
  while (reader.state() == ResponseReader::State::NeedMore) {
    auto n = connection.read_some(buffer, sizeof buffer, waiter);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      reader.end_of_stream();
      break;
    }
    reader.feed(std::string_view(buffer, *n));
  }
  return {};
}

}  // namespace

struct HttpClient::Route {
  std::optional<ParsedUrl> proxy;   // the proxy, when one is used
  std::string key;                  // the proxy URL, or empty: which idle connection fits
  std::string proxy_authorization;  // for a proxy URL with credentials
};

HttpClient::HttpClient(Endpoint endpoint, EnvironmentLookup environment, Resolver resolver)
    : endpoint_(std::move(endpoint)), environment_(std::move(environment)), resolve_(std::move(resolver)) {
  if (!environment_) environment_ = [](const char* name) -> const char* { return std::getenv(name); };
  if (!resolve_) resolve_ = resolve;
}

NetResult<TlsContext> HttpClient::tls() {
  if (!tls_) {
    auto made = client_tls_context(environment_);
    if (!made) return std::unexpected(made.error());
    tls_ = std::move(*made);
  }
  return tls_;
}

NetResult<HttpClient::Route> HttpClient::route(const Waiter& waiter) {
  Route route;
  // A node on this machine is never reached through a proxy.
  if (endpoint_.rule != AddressRule::PublicOnly) return route;
  auto chosen = proxy_from_environment(endpoint_.url.scheme, endpoint_.url.host, environment_);
  if (!chosen) return route;
  std::string text = chosen->find("://") == std::string::npos ? "http://" + *chosen : *chosen;
  // The proxy URL may carry credentials: it is never repeated in a message.
  auto proxy = parse_url(text);
  if (!proxy || proxy->host.empty()) return std::unexpected(transport("the proxy named by the environment is not a valid URL"));
  if (proxy->scheme != "http")
    return std::unexpected(transport("the proxy named by the environment uses " + proxy->scheme +
                                     "; only http:// proxies are supported"));
  // The proxy resolves the endpoint itself; its addresses are judged here first. A name
  // that does not resolve here is left to the proxy (networks that reach the Internet
  // only through a proxy often resolve nothing outside).
  auto addresses = resolve_(endpoint_.url.host, endpoint_.url.port, waiter);
  if (!addresses && addresses.error().kind == HttpFailure::Kind::Stopped) return std::unexpected(addresses.error());
  if (addresses)
    for (const Address& a : *addresses)
      if (!admitted(endpoint_.rule, a.get())) return std::unexpected(refused());
  if (!proxy->userinfo.empty()) {
    const size_t colon = proxy->userinfo.find(':');
    std::string credentials = percent_decode(proxy->userinfo.substr(0, colon)) + ":" +
                              (colon == std::string::npos ? "" : percent_decode(proxy->userinfo.substr(colon + 1)));
    route.proxy_authorization =
        "Basic " + codec::base64_encode({reinterpret_cast<const uint8_t*>(credentials.data()), credentials.size()});
  }
  route.key = std::move(text);
  route.proxy = std::move(*proxy);
  return route;
}

NetResult<Connection> HttpClient::connect(const Route& route, const Waiter& waiter) {
  const ParsedUrl& to = route.proxy ? *route.proxy : endpoint_.url;
  auto addresses = resolve_(to.host, to.port, waiter);
  if (!addresses) return std::unexpected(addresses.error());
  // Every address is judged before any is tried, so a name that resolves to an
  // internal address (now, or after a change of its DNS answer) is refused as if the
  // address had been written.
  if (!route.proxy)
    for (const Address& a : *addresses)
      if (!admitted(endpoint_.rule, a.get())) return std::unexpected(refused());
  auto connection = Connection::open(*addresses, to.host, to.port, waiter);
  if (!connection) return connection;
  if (endpoint_.url.scheme != "https") return connection;
  if (route.proxy) {
    std::vector<HeaderField> fields;
    if (!route.proxy_authorization.empty()) fields.push_back({"Proxy-Authorization", route.proxy_authorization});
    std::string authority = host_and_port(endpoint_.url);
    if (auto sent = connection->write_all(format_request("CONNECT", authority, authority, fields, {}), waiter); !sent)
      return std::unexpected(sent.error());
    ResponseReader reader(64 << 10, /*head_only=*/true);
    if (auto read = read_reply(*connection, reader, waiter); !read) return std::unexpected(read.error());
    if (reader.state() != ResponseReader::State::Done || reader.status() < 200 || reader.status() >= 300)
      return std::unexpected(transport(reader.status() ? "the proxy refused the tunnel: HTTP status " +
                                                             std::to_string(reader.status())
                                                       : "the proxy did not open the tunnel: " + reader.error()));
  }
  auto context = tls();
  if (!context) return std::unexpected(context.error());
  if (auto secured = connection->start_tls(context->get(), endpoint_.url.host, waiter); !secured)
    return std::unexpected(secured.error());
  return connection;
}

NetResult<HttpResponse> HttpClient::exchange(Connection& connection, const Route& route, std::string_view body,
                                             const Waiter& waiter, bool* reusable, bool* nothing_received) {
  const ParsedUrl& url = endpoint_.url;
  std::vector<HeaderField> fields{{"User-Agent", "kestrum"},
                                  {"Accept", "application/json"},
                                  {"Content-Type", "application/json"}};
  std::string target = url.target;
  if (route.proxy && url.scheme == "http") {
    // Through a proxy, plain HTTP names the whole URL.
    target = url.scheme + "://" + url.authority() + url.target;
    if (!route.proxy_authorization.empty()) fields.push_back({"Proxy-Authorization", route.proxy_authorization});
  }
  *nothing_received = true;
  if (auto sent = connection.write_all(format_request("POST", target, url.authority(), fields, body), waiter); !sent)
    return std::unexpected(sent.error());
  ResponseReader reader(kMaxReplyBytes);
  auto read = read_reply(connection, reader, waiter);
  *nothing_received = !reader.started();
  if (!read) return std::unexpected(read.error());
  switch (reader.state()) {
    case ResponseReader::State::TooLarge:
      return std::unexpected(HttpFailure{HttpFailure::Kind::TooLarge,
                                         "response larger than " + std::to_string(kMaxReplyBytes) + " bytes"});
    case ResponseReader::State::Failed: return std::unexpected(transport(reader.error()));
    default: break;
  }
  *reusable = reader.reusable();
  HttpResponse response{reader.status(), std::move(reader.body()), std::nullopt};
  if (auto retry = reader.retry_after())
    if (auto seconds = parse_retry_after(*retry, std::chrono::system_clock::now()); seconds && seconds->count() > 0)
      response.retry_after = *seconds;
  return response;
}

std::expected<HttpResponse, HttpFailure> HttpClient::post_json(std::string_view body, const Patience& patience) {
  using std::chrono::milliseconds;
  // One request at a time; a caller waiting for another thread's request still answers
  // its stop check.
  std::unique_lock lock(mutex_, std::defer_lock);
  while (!lock.try_lock_for(milliseconds(50)))
    if (patience.stop_requested()) return std::unexpected(HttpFailure{HttpFailure::Kind::Stopped, kStoppedByCaller});
  auto limit = std::clamp<Patience::Clock::duration>(patience.remaining(), std::chrono::seconds(2), kRequestLimit);
  Waiter waiter(Waiter::Clock::now() + limit, patience);
  auto with_url = [&](HttpFailure failure) {
    if (failure.kind == HttpFailure::Kind::Transport || failure.kind == HttpFailure::Kind::TooLarge)
      failure.text += " (" + url() + ")";
    return std::unexpected(std::move(failure));
  };

  auto route = this->route(waiter);
  if (!route) return with_url(std::move(route.error()));
  for (int attempt = 0;; ++attempt) {
    Connection connection;
    bool reused = false;
    if (attempt == 0 && idle_.is_open() && idle_route_ == route->key && idle_.idle_and_alive()) {
      connection = std::move(idle_);
      reused = true;
    } else {
      idle_ = Connection();
      auto opened = connect(*route, waiter);
      if (!opened) return with_url(std::move(opened.error()));
      connection = std::move(*opened);
    }
    bool reusable = false, nothing_received = false;
    auto response = exchange(connection, *route, body, waiter, &reusable, &nothing_received);
    if (!response) {
      // A kept connection the server had closed meanwhile: once more on a new one.
      if (reused && nothing_received && response.error().kind == HttpFailure::Kind::Transport &&
          waiter.check().has_value())
        continue;
      return with_url(std::move(response.error()));
    }
    if (reusable) {
      idle_ = std::move(connection);
      idle_route_ = route->key;
    }
    return response;
  }
}

}  // namespace kestrum::net
