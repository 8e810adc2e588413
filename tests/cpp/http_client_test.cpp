// The HTTP client against loopback servers written here: plain and TLS, replies cut at
// every byte, kept connections, proxies (CONNECT and absolute URLs), refusals and
// stops. Nothing connects anywhere but 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "net/http_client.hpp"
#include "net/http_message.hpp"

namespace kestrum::net {
namespace {

using namespace std::chrono_literals;

// --- the response reader ---------------------------------------------------------------

struct ReaderCase {
  const char* name;
  std::string reply;
  ResponseReader::State state;
  int status;
  std::string body;
  bool reusable;
};

TEST(ResponseReader, RepliesFedWholeAndByteByByte) {
  const size_t max = 16;
  const std::vector<ReaderCase> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", ResponseReader::State::Done, 200, "hello", true},
      {"bare LF", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", ResponseReader::State::Done, 200, "hi", true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n",
       ResponseReader::State::Done, 200, "abcde", true},
      {"interim reply first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Nope\r\nContent-Length: 1\r\n\r\nx",
       ResponseReader::State::Done, 404, "x", true},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", ResponseReader::State::Done, 204, "", true},
      {"close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx", ResponseReader::State::Done,
       200, "x", false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", ResponseReader::State::Done, 200, "x", false},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nto the end", ResponseReader::State::Done, 200, "to the end", false},
      {"length too large", "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n", ResponseReader::State::TooLarge, 200,
       "", false},
      {"chunks too large", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n9\r\n",
       ResponseReader::State::TooLarge, 200, "12345678", false},
      {"stream too large", "HTTP/1.1 200 OK\r\n\r\n0123456789abcdefg", ResponseReader::State::TooLarge, 200, "",
       false},
      {"truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", ResponseReader::State::Failed, 200,
       "abc", false},
      {"truncated chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
       ResponseReader::State::Failed, 200, "abc", false},
      {"bad status line", "HTTP/2 200\r\n\r\n", ResponseReader::State::Failed, 0, "", false},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", ResponseReader::State::Failed,
       200, "", false},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       ResponseReader::State::Failed, 200, "", false},
      // Framed two ways: peers on the way may read it differently, so it is refused.
      {"length and chunked", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n",
       ResponseReader::State::Failed, 200, "", false},
      {"chunked and length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n1\r\na\r\n0\r\n\r\n",
       ResponseReader::State::Failed, 200, "", false},
      {"nothing", "", ResponseReader::State::Failed, 0, "", false},
  };
  for (const auto& c : cases) {
    for (size_t piece : {c.reply.size() + 1, size_t(1), size_t(3)}) {
      ResponseReader reader(max);
      for (size_t at = 0; at < c.reply.size() && reader.state() == ResponseReader::State::NeedMore; at += piece)
        reader.feed(std::string_view(c.reply).substr(at, piece));
      reader.end_of_stream();
      EXPECT_EQ(reader.state(), c.state) << c.name << " in pieces of " << piece << ": " << reader.error();
      EXPECT_EQ(reader.status(), c.status) << c.name;
      if (c.state != ResponseReader::State::TooLarge) EXPECT_EQ(reader.body(), c.body) << c.name;
      EXPECT_EQ(reader.reusable(), c.reusable) << c.name;
    }
  }
}

TEST(ResponseReader, RetryAfter) {
  auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(parse_retry_after("120", now), 120s);
  EXPECT_EQ(parse_retry_after(" 7 ", now), 7s);
  EXPECT_EQ(parse_retry_after("Sun, 06 Nov 1994 08:50:07 GMT", now), 30s);
  EXPECT_EQ(parse_retry_after("Sun, 06 Nov 1994 08:49:00 GMT", now), std::nullopt);  // past
  EXPECT_EQ(parse_retry_after("soon", now), std::nullopt);
  EXPECT_EQ(parse_retry_after("-5", now), std::nullopt);
  // Dates past the clock's nanosecond range (2262) are still in the future.
  EXPECT_EQ(parse_retry_after("Fri, 31 Dec 9999 23:59:59 GMT", now), 999999999s);
  EXPECT_EQ(parse_retry_after("Tue, 01 Jan 2263 00:00:00 GMT", now), 999999999s);
}

// --- loopback servers ------------------------------------------------------------------

// A certificate authority and certificates it issues, made for the test run.
struct Pki {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  X509* ca = nullptr;
  explicit Pki(const char* name) { ca = issue(ca_key, name, nullptr, true); }
  ~Pki() {
    X509_free(ca);
    EVP_PKEY_free(ca_key);
  }
  // A certificate for `key`, signed by the CA (the CA's own when `is_ca`).
  X509* issue(EVP_PKEY* key, const char* name, const char* san, bool is_ca) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::rand()) + 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509_set_issuer_name(cert, is_ca ? subject : X509_get_subject_name(ca));
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, is_ca ? cert : ca, cert, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    };
    add(NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    if (is_ca) add(NID_key_usage, "critical,keyCertSign,cRLSign");
    if (san) add(NID_subject_alt_name, san);
    X509_sign(cert, is_ca ? key : ca_key, EVP_sha256());
    return cert;
  }
  std::string write_ca(const std::filesystem::path& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_X509(f, ca);
    std::fclose(f);
    return path.string();
  }
};

// One side of a server connection, plain or TLS, blocking.
struct Peer {
  int fd = -1;
  SSL* tls = nullptr;
  ssize_t read(char* b, size_t n) { return tls ? SSL_read(tls, b, static_cast<int>(n)) : ::recv(fd, b, n, 0); }
  void write(std::string_view s) {
    if (tls)
      SSL_write(tls, s.data(), static_cast<int>(s.size()));
    else
      (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
  }
  // One request (head and Content-Length body), or "" when the client closed.
  std::string request() {
    std::string in;
    char b[4096];
    for (;;) {
      size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        if (auto at = in.find("Content-Length: "); at != std::string::npos) length = std::stoul(in.substr(at + 16));
        if (in.size() >= end + 4 + length) return in;
      }
      ssize_t n = read(b, sizeof b);
      if (n <= 0) return {};
      in.append(b, static_cast<size_t>(n));
    }
  }
};

// Serves connections one after another on a loopback port with `handler`, counting them.
class Server {
 public:
  explicit Server(std::function<void(Peer&)> handler, SSL_CTX* tls = nullptr) : handler_(std::move(handler)), tls_(tls) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    socklen_t size = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Server() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      Peer peer;
      peer.fd = ::accept(listener_, nullptr, nullptr);
      if (peer.fd < 0) continue;
      ++connections_;
      if (tls_) {
        peer.tls = SSL_new(tls_);
        SSL_set_fd(peer.tls, peer.fd);
        if (SSL_accept(peer.tls) != 1) {
          SSL_free(peer.tls);
          ::close(peer.fd);
          continue;
        }
      }
      handler_(peer);
      if (peer.tls) SSL_free(peer.tls);
      ::close(peer.fd);
    }
  }
  std::function<void(Peer&)> handler_;
  SSL_CTX* tls_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

std::string ok(std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 200 OK\r\n" + std::string(extra) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

Endpoint endpoint(const std::string& url, AddressRule rule = AddressRule::LoopbackOnly) {
  return Endpoint{*parse_url(url), rule};
}

EnvironmentLookup environment(std::map<std::string, std::string> values) {
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(values));
  return [shared](const char* name) -> const char* {
    auto it = shared->find(name);
    return it == shared->end() ? nullptr : it->second.c_str();
  };
}

Patience patience(std::chrono::seconds budget = 20s) {
  return Patience(budget, [] { return false; });
}

// --- plain HTTP ------------------------------------------------------------------------

TEST(HttpClient, PostsAndReadsRepliesCutAnywhere) {
  std::string seen;
  Server server([&](Peer& p) {
    seen = p.request();
    std::string reply = "HTTP/1.1 429 Too Many\r\nRetry-After: 7\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "4\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\n\r\n";
    for (char c : reply) p.write(std::string_view(&c, 1));  // one byte per segment
  });
  HttpClient client(endpoint("http://127.0.0.1:" + std::to_string(server.port()) + "/rpc?x=1#frag"),
                    environment({}));
  auto response = client.post_json(R"({"q":1})", patience());
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status, 429);
  EXPECT_EQ(response->body, R"({"a":1})");
  EXPECT_EQ(response->retry_after, 7s);
  EXPECT_EQ(seen.substr(0, seen.find("\r\n")), "POST /rpc?x=1 HTTP/1.1");
  EXPECT_NE(seen.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos);
  EXPECT_NE(seen.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(seen.substr(seen.size() - 7), R"({"q":1})");
}

TEST(HttpClient, KeepsOneConnectionAndReconnectsWhenTheServerDroppedIt) {
  for (bool server_keeps : {true, false}) {
    Server server([&](Peer& p) {
      for (int i = 0; i < 3; ++i) {
        if (p.request().empty()) return;
        p.write(ok("{}"));
        if (!server_keeps) return;  // closes although it said nothing of closing
      }
    });
    HttpClient client(endpoint("http://127.0.0.1:" + std::to_string(server.port()) + "/"), environment({}));
    for (int i = 0; i < 3; ++i) {
      auto response = client.post_json("{}", patience());
      ASSERT_TRUE(response) << response.error().text;
      EXPECT_EQ(response->body, "{}");
      std::this_thread::sleep_for(20ms);  // lets a dropping server close first
    }
    EXPECT_EQ(server.connections(), server_keeps ? 1 : 3);
  }
}

TEST(HttpClient, FailuresAreValues) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> handler;
    HttpFailure::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"hang-up", [](Peer& p) { p.request(); }, HttpFailure::Kind::Transport, "connection closed before any reply"},
      {"cut short", [](Peer& p) { p.request(); p.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{"); },
       HttpFailure::Kind::Transport, "connection closed before the reply was complete"},
      {"too large", [](Peer& p) { p.request(); p.write("HTTP/1.1 200 OK\r\nContent-Length: 4194305\r\n\r\n"); },
       HttpFailure::Kind::TooLarge, "response larger than 4194304 bytes"},
      {"too large unannounced",
       [](Peer& p) {
         p.request();
         p.write("HTTP/1.1 200 OK\r\n\r\n");
         std::string mib(1 << 20, 'x');
         for (int i = 0; i < 5; ++i) p.write(mib);
       },
       HttpFailure::Kind::TooLarge, "response larger than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    Server server(c.handler);
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    HttpClient client(endpoint(url), environment({}));
    auto response = client.post_json("{}", patience());
    ASSERT_FALSE(response) << c.name;
    EXPECT_EQ(response.error().kind, c.kind) << c.name;
    EXPECT_EQ(response.error().text, c.text + " (" + url + ")") << c.name;
  }
  // Nobody listening.
  HttpClient nobody(endpoint("http://127.0.0.1:1/"), environment({}));
  auto response = nobody.post_json("{}", patience());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text, "could not connect to 127.0.0.1 port 1: Connection refused (http://127.0.0.1:1/)");
}

TEST(HttpClient, AStalledRequestEndsWhenTheCallerStops) {
  Server server([](Peer& p) {
    p.request();
    std::this_thread::sleep_for(1500ms);  // answers nothing
  });
  auto asked = std::chrono::steady_clock::now() + 300ms;
  Patience stoppable(60s, [&] { return std::chrono::steady_clock::now() >= asked; });
  HttpClient client(endpoint("http://127.0.0.1:" + std::to_string(server.port()) + "/"), environment({}));
  auto response = client.post_json("{}", stoppable);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpFailure::Kind::Stopped);
}

TEST(HttpClient, AddressesOutsideTheRuleAreNeverConnected) {
  Server server([](Peer& p) { p.request(); p.write(ok("{}")); });
  HttpClient client(endpoint("http://127.0.0.1:" + std::to_string(server.port()) + "/", AddressRule::PublicOnly),
                    environment({}));
  auto response = client.post_json("{}", patience());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpFailure::Kind::AddressRefused);
  EXPECT_EQ(server.connections(), 0);
}

// --- TLS -------------------------------------------------------------------------------

struct TlsServerContext {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  EVP_PKEY* key = EVP_EC_gen("P-256");
  TlsServerContext(Pki& pki, const char* san, const char* common_name = "server") {
    X509* cert = pki.issue(key, common_name, san, false);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
  }
  ~TlsServerContext() {
    SSL_CTX_free(ctx);
    EVP_PKEY_free(key);
  }
};

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kestrum-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ca_file_ = pki_.write_ca(dir_ / "ca.pem");
    other_ca_file_ = other_.write_ca(dir_ / "other.pem");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  Pki pki_{"kestrum test CA"}, other_{"another CA"};
  std::filesystem::path dir_;
  std::string ca_file_, other_ca_file_;
};

// Resolves the proxy's name to loopback, the endpoint's name as `endpoint_address` says
// (nothing: a network that resolves nothing outside), and loopback names as usual.
Resolver test_resolver(std::optional<std::string> endpoint_address) {
  return [endpoint_address](const std::string& host, uint16_t port, const Waiter& waiter) -> NetResult<std::vector<Address>> {
    if (host == "proxy.test") return resolve("127.0.0.1", port, waiter);
    if (host == "rpc.example.com" && endpoint_address) return resolve(*endpoint_address, port, waiter);
    if (host == "localhost" || host == "127.0.0.1") return resolve(host, port, waiter);
    return std::unexpected(HttpFailure{HttpFailure::Kind::Transport, "could not resolve host " + host});
  };
}

TEST_F(TlsTest, CertificatesAreVerifiedForTheHost) {
  TlsServerContext good(pki_, "DNS:localhost,IP:127.0.0.1");
  TlsServerContext elsewhere(pki_, "DNS:rpc.example.com");
  TlsServerContext common_name_only(pki_, nullptr, "localhost");
  TlsServerContext wildcard(pki_, "DNS:*.example.com");
  TlsServerContext partial_wildcard(pki_, "DNS:r*.example.com");
  struct Case {
    const char* name;
    SSL_CTX* server;
    std::string host;
    std::string ca;
    std::string failure;  // empty: the request succeeds
  };
  const std::string mismatch = "certificate verify failed: hostname mismatch";
  const std::vector<Case> cases = {
      {"name", good.ctx, "localhost", ca_file_, ""},
      {"whole-label wildcard", wildcard.ctx, "rpc.example.com", ca_file_, ""},
      {"name only in the subject's common name", common_name_only.ctx, "localhost", ca_file_,
       "TLS handshake with localhost failed: " + mismatch},
      {"partial wildcard", partial_wildcard.ctx, "rpc.example.com", ca_file_,
       "TLS handshake with rpc.example.com failed: " + mismatch},
      {"address", good.ctx, "127.0.0.1", ca_file_, ""},
      {"another host's certificate", elsewhere.ctx, "localhost", ca_file_,
       "TLS handshake with localhost failed: certificate verify failed: hostname mismatch"},
      {"another address's certificate", elsewhere.ctx, "127.0.0.1", ca_file_,
       "TLS handshake with 127.0.0.1 failed: certificate verify failed: IP address mismatch"},
      {"untrusted authority", good.ctx, "localhost", other_ca_file_,
       "TLS handshake with localhost failed: certificate verify failed: unable to get local issuer certificate"},
      {"unreadable trust store", good.ctx, "localhost", (dir_ / "missing.pem").string(),
       "cannot read the certificate authorities named by SSL_CERT_FILE (" + (dir_ / "missing.pem").string() + ")"},
  };
  for (const auto& c : cases) {
    Server server([](Peer& p) { if (!p.request().empty()) p.write(ok("{\"tls\":true}")); }, c.server);
    std::string url = "https://" + c.host + ":" + std::to_string(server.port()) + "/";
    // rpc.example.com is this machine for the test.
    HttpClient client(endpoint(url), environment({{"SSL_CERT_FILE", c.ca}}), test_resolver("127.0.0.1"));
    auto response = client.post_json("{}", patience());
    if (c.failure.empty()) {
      ASSERT_TRUE(response) << c.name << ": " << response.error().text;
      EXPECT_EQ(response->body, "{\"tls\":true}") << c.name;
    } else {
      ASSERT_FALSE(response) << c.name;
      EXPECT_EQ(response.error().text, c.failure + " (" + url + ")") << c.name;
    }
  }
}

// A proxy on loopback: answers CONNECT by relaying to `tunnel_port`, and plain requests
// itself; records what it was asked.
struct RecordingProxy {
  std::string asked;
  uint16_t tunnel_port = 0;
  Server server{[this](Peer& p) { serve(p); }};
  void serve(Peer& p) {
    asked = p.request();
    if (asked.rfind("CONNECT ", 0) != 0) {
      p.write(ok("{\"proxied\":true}"));
      return;
    }
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(tunnel_port);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    p.write("HTTP/1.1 200 Connection established\r\n\r\n");
    pollfd fds[2] = {{p.fd, POLLIN, 0}, {upstream, POLLIN, 0}};
    char b[16384];
    for (bool open = true; open;) {
      if (::poll(fds, 2, 2000) <= 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = ::recv(fds[i].fd, b, sizeof b, 0);
        if (n <= 0) open = false;
        else (void)::send(fds[1 - i].fd, b, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
    }
    ::close(upstream);
  }
};


TEST_F(TlsTest, ProxiesTunnelHttpsAndForwardHttp) {
  TlsServerContext cert(pki_, "DNS:rpc.example.com");
  Server origin([](Peer& p) { if (!p.request().empty()) p.write(ok("{\"origin\":true}")); }, cert.ctx);
  RecordingProxy proxy;
  proxy.tunnel_port = origin.port();
  const std::string proxy_url = "http://us%40er:p%3Ass@proxy.test:" + std::to_string(proxy.server.port());
  const std::string credentials = "Proxy-Authorization: Basic dXNAZXI6cDpzcw==\r\n";  // "us@er:p:ss"

  HttpClient tunnelled(endpoint("https://rpc.example.com:8899/rpc", AddressRule::PublicOnly),
                       environment({{"https_proxy", proxy_url}, {"SSL_CERT_FILE", ca_file_}}), test_resolver({}));
  auto response = tunnelled.post_json("{}", patience());
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->body, "{\"origin\":true}");
  EXPECT_EQ(proxy.asked.substr(0, proxy.asked.find("\r\n")), "CONNECT rpc.example.com:8899 HTTP/1.1");
  EXPECT_NE(proxy.asked.find(credentials), std::string::npos);

  HttpClient forwarded(endpoint("http://rpc.example.com:81/x", AddressRule::PublicOnly),
                       environment({{"http_proxy", proxy_url}}), test_resolver({}));
  response = forwarded.post_json("{}", patience());
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->body, "{\"proxied\":true}");
  EXPECT_EQ(proxy.asked.substr(0, proxy.asked.find("\r\n")), "POST http://rpc.example.com:81/x HTTP/1.1");
  EXPECT_NE(proxy.asked.find(credentials), std::string::npos);
  EXPECT_EQ(proxy.server.connections(), 2);

  // A name that resolves inward here is refused before the proxy is asked.
  HttpClient inward(endpoint("https://rpc.example.com:8899/rpc", AddressRule::PublicOnly),
                    environment({{"https_proxy", proxy_url}, {"SSL_CERT_FILE", ca_file_}}),
                    test_resolver("127.0.0.1"));
  response = inward.post_json("{}", patience());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpFailure::Kind::AddressRefused);
  EXPECT_EQ(proxy.server.connections(), 2);

  // A proxy of another kind is named, never guessed at.
  HttpClient socks(endpoint("https://rpc.example.com/", AddressRule::PublicOnly),
                   environment({{"https_proxy", "socks5://proxy.test:1080"}}), test_resolver({}));
  response = socks.post_json("{}", patience());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text,
            "the proxy named by the environment uses socks5; only http:// proxies are supported "
            "(https://rpc.example.com/)");
}

}  // namespace
}  // namespace kestrum::net
