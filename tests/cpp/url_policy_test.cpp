// The endpoint policy's view of hosts, addresses and URLs, and the proxy choice.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <map>
#include <string>

#include "net/proxy.hpp"
#include "net/url_policy.hpp"

namespace kestrum {
namespace {

TEST(UrlPolicy, HostClassification) {
  struct Case {
    const char* host;
    bool internal;
  };
  const Case cases[] = {
      {"localhost", true},
      {" LocalHost ", true},
      {"a.localhost", true},
      {"localhost.example", false},
      {"example.com", false},
      // IPv4: every range that is not publicly routable, and its neighbours.
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"1.0.0.1", false},
      {"8.8.8.8", false},
      {"10.1.2.3", true},
      {"100.63.255.255", false},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.0", false},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"169.254.169.254", true},
      {"172.15.255.255", false},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.0.0.8", true},
      {"192.0.2.1", true},
      {"192.0.3.1", false},
      {"192.88.99.1", true},
      {"192.168.1.1", true},
      {"198.17.255.255", false},
      {"198.18.0.1", true},
      {"198.19.255.255", true},
      {"198.20.0.0", false},
      {"198.51.100.7", true},
      {"203.0.113.9", true},
      {"224.0.0.1", true},
      {"239.9.9.9", true},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      // IPv6, and IPv4 addresses carried in IPv6 forms.
      {"::1", true},
      {"::", true},
      {"::a00:1", true},  // IPv4-compatible
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.1.2.3", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:0:127.0.0.1", true},  // IPv4-translated
      {"64:ff9b::7f00:1", true},     // NAT64 of 127.0.0.1
      {"64:ff9b::a9fe:a9fe", true},  // NAT64 of 169.254.169.254
      {"64:ff9b::808:808", false},   // NAT64 of 8.8.8.8
      {"64:ff9b:1::1", true},
      {"2002:7f00:1::1", true},    // 6to4 of 127.0.0.1
      {"2002:c0a8:101::1", true},  // 6to4 of 192.168.1.1
      {"2002:808:808::1", false},  // 6to4 of 8.8.8.8
      {"100::1", true},
      {"2001::1", true},  // Teredo
      {"2001:1ff::1", true},
      {"2001:200::1", false},
      {"2001:db8::1", true},
      {"3fff::1", true},
      {"5f00::1", true},
      {"fc00::1", true},
      {"fd00::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", true},
      {"ff02::1", true},
      {"2606:4700::1111", false},
  };
  for (const auto& c : cases) EXPECT_EQ(net::is_internal_rpc_host(c.host), c.internal) << c.host;
  EXPECT_TRUE(net::is_loopback_host("LOCALHOST"));
  EXPECT_FALSE(net::is_loopback_host("127.0.0.2"));
}

TEST(UrlPolicy, SocketAddresses) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  // Each call writes into the one v4 structure and returns a pointer to it, so a result must be
  // used before the next call changes it.
  auto as_v4 = [&](const char* text) {
    inet_pton(AF_INET, text, &v4.sin_addr);
    return reinterpret_cast<const sockaddr*>(&v4);
  };
  // The same sharing holds for v6. The family set beforehand is what tells the checks which
  // structure stands behind the sockaddr pointer.
  auto as_v6 = [&](const char* text) {
    inet_pton(AF_INET6, text, &v6.sin6_addr);
    return reinterpret_cast<const sockaddr*>(&v6);
  };
  EXPECT_TRUE(net::is_loopback_address(as_v4("127.0.1.1")));
  EXPECT_TRUE(net::is_internal_address(as_v4("127.0.1.1")));
  EXPECT_FALSE(net::is_loopback_address(as_v4("0.0.0.0")));
  EXPECT_FALSE(net::is_internal_address(as_v4("8.8.4.4")));
  EXPECT_TRUE(net::is_loopback_address(as_v6("::1")));
  EXPECT_TRUE(net::is_loopback_address(as_v6("::ffff:127.0.0.1")));
  EXPECT_FALSE(net::is_loopback_address(as_v6("::ffff:10.0.0.1")));
  EXPECT_TRUE(net::is_internal_address(as_v6("::ffff:10.0.0.1")));
  EXPECT_FALSE(net::is_internal_address(as_v6("2606:4700::1111")));
  // A family that is neither IPv4 nor IPv6 takes the strict answer both ways: internal, and not
  // loopback.
  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_TRUE(net::is_internal_address(&other));
  EXPECT_FALSE(net::is_loopback_address(&other));
}

TEST(UrlPolicy, ParsedUrls) {
  // Scheme and host are lowered for comparison, while request_url keeps the spelling it was given,
  // user and password included.
  auto u = net::parse_url("HTTP://User:pw@LocalHost:8899/Path");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->host, "localhost");
  EXPECT_EQ(u->port, 8899);
  EXPECT_EQ(u->request_url, "HTTP://User:pw@LocalHost:8899/Path");
  EXPECT_TRUE(u->has_user && u->has_password);
  // The brackets belong to the URL's syntax and are not part of host; authority() puts them back
  // for the Host header.
  EXPECT_EQ(net::parse_url("http://[::1]:80/")->host, "::1");
  // A single number is the whole 32-bit address: 2130706433 is 127 * 16777216 + 1, so its bytes
  // are 127, 0, 0 and 1.
  EXPECT_EQ(net::parse_url("http://2130706433/")->host, "127.0.0.1");
  EXPECT_EQ(net::parse_url("https://h/")->port, 443);
  // An empty name before the colon counts as no user, even though a password follows.
  EXPECT_EQ(net::parse_url("https://:pw@h/")->has_user, false);
  EXPECT_FALSE(net::parse_url("not a url").has_value());
}

// What a request is made of: host, port, the request target and the Host header.
TEST(UrlPolicy, RequestParts) {
  struct Case {
    const char* url;
    const char* host;
    uint16_t port;
    const char* target;
    const char* authority;
  };
  // Short and non-decimal IPv4 forms collapse before anything is compared: in 127.1 the last part
  // fills three bytes, and 0177 is octal for 127. An empty path becomes "/", a fragment is
  // dropped, and authority keeps the port only when it is not the scheme's default, so h:443 under
  // https gives "h" but 8443 stays.
  const Case cases[] = {
      {"http://127.1/", "127.0.0.1", 80, "/", "127.0.0.1"},
      {"http://0177.0.0.1:8080", "127.0.0.1", 8080, "/", "127.0.0.1:8080"},
      {"http://0x7F000001/rpc", "127.0.0.1", 80, "/rpc", "127.0.0.1"},
      {"https://h?x=1#f", "h", 443, "/?x=1", "h"},
      {"https://h:443/a/b?c#d", "h", 443, "/a/b?c", "h"},
      {"https://h:/", "h", 443, "/", "h"},
      {"http://[::1]:80/", "::1", 80, "/", "[::1]"},
      {"https://[2001:DB8::1]:8443/", "2001:db8::1", 8443, "/", "[2001:db8::1]:8443"},
      {"https://h/caf\xc3\xa9", "h", 443, "/caf%C3%A9", "h"},
  };
  for (const auto& c : cases) {
    auto u = net::parse_url(c.url);
    // ASSERT leaves the test at a failed parse, so the checks below never read a missing value;
    // error() is evaluated only when there is one.
    ASSERT_TRUE(u.has_value()) << c.url << ": " << u.error();
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
    EXPECT_EQ(u->authority(), c.authority) << c.url;
  }
}

TEST(UrlPolicy, MalformedUrls) {
  // White space is reported before structure: "not a url" also lacks a scheme, yet gets the first
  // message. A numeric last label makes the whole host an IPv4 address, so rpc.example.09 fails as
  // one, 09 not being octal. 0x100000000 is 2^32, one more than 32 bits hold. One final dot may be
  // dropped, but a second leaves an empty label.
  const std::pair<const char*, const char*> cases[] = {
      {"not a url", "URL contains white space or a control character"},
      {"rpc.example.com", "not an absolute URL (scheme://host/...)"},
      {"://h/", "not an absolute URL (scheme://host/...)"},
      {"https://h\tx/", "URL contains white space or a control character"},
      {"https://h:99999/", "port is not a decimal number between 0 and 65535"},
      {"https://h:8a/", "port is not a decimal number between 0 and 65535"},
      {"https://[::1/", "bad IPv6 address: no closing bracket"},
      {"https://[fe80::1%25eth0]/", "bad IPv6 address"},
      {"https://[::1]x/", "bad characters after an IPv6 address"},
      {"https://a%2eb/", "bad host name"},
      {"https://a..b/", "bad host name: empty label"},
      {"https://a../", "bad host name: empty label"},
      {"https://./", "bad host name: empty label"},
      {"https://1.2.3.4.5/", "bad IPv4 address"},
      {"https://256.0.0.1/", "bad IPv4 address"},
      {"https://0x100000000/", "bad IPv4 address"},
      {"https://rpc.example.09/", "bad IPv4 address"},
      {"http://", "empty host"},
      {"http://:8899/", "empty host"},
      {"https://user@/", "empty host"},
      {"http:example.com", "not an absolute URL (scheme://host/...)"},
  };
  for (const auto& [url, error] : cases) {
    auto u = net::parse_url(url);
    ASSERT_FALSE(u.has_value()) << url;
    // The whole message is compared, so a change of wording in the parser needs the same change in
    // this table.
    EXPECT_EQ(u.error(), error) << url;
  }
}

// file: URLs and those of schemes without a network host parse, with no host: what
// refuses them is the caller's rule that a host is needed.
TEST(UrlPolicy, UrlsWithoutAHost) {
  for (const char* url : {"file:///tmp/x", "file:/tmp/x", "FILE://", "mailto:someone", "foo://", "foo:///x",
                          "data:,x"}) {
    auto u = net::parse_url(url);
    ASSERT_TRUE(u.has_value()) << url << ": " << u.error();
    EXPECT_EQ(u->host, "") << url;
  }
  // A file URL may still name a host, and it is kept, so the scheme alone does not tell a caller
  // that host is empty.
  auto with_host = net::parse_url("file://server/share");
  ASSERT_TRUE(with_host.has_value());
  EXPECT_EQ(with_host->host, "server");
}

// Hosts are judged in the form the HTTP client reaches: Unicode converted to ASCII as
// IDNA does it, a final dot dropped, numeric IPv4 forms collapsed.
TEST(UrlPolicy, ConvertedHosts) {
  struct Case {
    const char* url;
    const char* host;
    const char* request_url;
  };
  // Only the host part of request_url is rewritten: u@, port and path stay as given. Where
  // dropping the final dot is the sole change, the capitals stay too, although host is lowered.
  // Full-width digits and the ideographic full stop become ASCII first, and the IPv4 rules then
  // see 127.0.0.1.
  const Case cases[] = {
      {"https://１２７.０.０.１/", "127.0.0.1", "https://127.0.0.1/"},
      {"https://127。0。0。1:8443/x", "127.0.0.1", "https://127.0.0.1:8443/x"},
      {"https://ｌｏｃａｌｈｏｓｔ/", "localhost", "https://localhost/"},
      {"https://１６９.２５４.１６９.２５４/", "169.254.169.254", "https://169.254.169.254/"},
      {"https://０ｘ７ｆ.１/", "127.0.0.1", "https://127.0.0.1/"},
      {"https://127.0.0.1./", "127.0.0.1", "https://127.0.0.1/"},
      {"https://0x7f.1./", "127.0.0.1", "https://127.0.0.1/"},
      {"https://localhost./", "localhost", "https://localhost/"},
      {"https://API.Mainnet-Beta.Solana.com./", "api.mainnet-beta.solana.com", "https://API.Mainnet-Beta.Solana.com/"},
      {"https://Bücher.example/rpc", "xn--bcher-kva.example", "https://xn--bcher-kva.example/rpc"},
      // IPv6 in its serialized (compressed) form, so the loopback rule sees every spelling.
      {"http://[0:0:0:0:0:0:0:1]:8899/", "::1", "http://[::1]:8899/"},
      {"http://u@[0::0001]/x", "::1", "http://u@[::1]/x"},
      {"https://[2001:db8:0:0:0:0:0:1]/", "2001:db8::1", "https://[2001:db8::1]/"},
      {"https://[::ffff:7f00:1]/", "::ffff:127.0.0.1", "https://[::ffff:127.0.0.1]/"},
  };
  for (const auto& c : cases) {
    auto u = net::parse_url(c.url);
    ASSERT_TRUE(u.has_value()) << c.url << ": " << u.error();
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->request_url, c.request_url) << c.url;
    EXPECT_TRUE(u->host_converted) << c.url;
  }
  // The byte 0xff cannot occur in UTF-8, so there is no text to convert and the URL is refused.
  EXPECT_FALSE(net::parse_url("https://a\xff.example/").has_value());
  EXPECT_FALSE(net::parse_url("https://rpc.example.com/")->host_converted);
}

TEST(Proxy, NoProxyLists) {
  struct Case {
    const char* list;
    const char* host;
    bool matches;
  };
  const Case cases[] = {
      {"*", "anything.example", true},
      {"example.com", "example.com", true},
      {"example.com", "rpc.example.com", true},
      {".example.com", "rpc.example.com", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.", true},
      {"a.test, example.com", "EXAMPLE.com", true},
      {"a.test b.test", "b.test", true},
      {"10.0.0.0/8", "10.2.3.4", true},
      {"10.0.0.0/8", "11.2.3.4", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"::1", "::1", true},
      {"[::1]", "[::1]", true},
      {"fd00::/8", "fd12::1", true},
      {"127.0.0.1", "localhost", false},
      {"", "example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(net::no_proxy_matches(c.list, c.host), c.matches) << c.list << " / " << c.host;
}

TEST(Proxy, ChoiceFromEnvironment) {
  std::map<std::string, std::string> env;
  // The map stands in for the process environment, which keeps the test independent of the
  // machine's own proxy settings. As with getenv, an unset name gives a null pointer and a name
  // set to nothing gives an empty string; the last step below depends on that difference.
  net::EnvironmentLookup lookup = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  // The steps share one map and build on each other, so their order matters.
  EXPECT_FALSE(net::proxy_from_environment("https", "rpc.example.com", lookup));
  env["HTTPS_PROXY"] = "http://upper:1";
  EXPECT_EQ(net::proxy_from_environment("https", "rpc.example.com", lookup), "http://upper:1");
  env["https_proxy"] = "http://lower:1";
  EXPECT_EQ(net::proxy_from_environment("https", "rpc.example.com", lookup), "http://lower:1");
  // HTTP_PROXY in capitals is not used for http, the same rule curl follows, while HTTPS_PROXY in
  // capitals was accepted above.
  env["HTTP_PROXY"] = "http://ignored:1";
  EXPECT_FALSE(net::proxy_from_environment("http", "rpc.example.com", lookup));
  // ALL_PROXY serves http because no usable variable of that scheme's own is set.
  env["ALL_PROXY"] = "socks5h://all:1";
  EXPECT_EQ(net::proxy_from_environment("http", "rpc.example.com", lookup), "socks5h://all:1");
  // The exclusion wins over every proxy variable set so far, and covers the subdomain
  // rpc.example.com.
  env["NO_PROXY"] = "example.com";
  EXPECT_FALSE(net::proxy_from_environment("https", "rpc.example.com", lookup));
  // An empty value counts as unset, so the choice falls back to HTTPS_PROXY, ahead of ALL_PROXY.
  // NO_PROXY has to go first, or it would still exclude the host.
  env["https_proxy"] = "";
  env.erase("NO_PROXY");
  EXPECT_EQ(net::proxy_from_environment("https", "rpc.example.com", lookup), "http://upper:1");
}

}  // namespace
}  // namespace kestrum
