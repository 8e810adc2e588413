#include "net/url_policy.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "codec/unicode.hpp"

namespace kestrum::net {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

struct UrlHandle {
  CURLU* url = curl_url();
  ~UrlHandle() { curl_url_cleanup(url); }
};

std::string url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

bool has_url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  bool present = curl_url_get(url, part, &value, 0) == CURLUE_OK && value;
  if (value) curl_free(value);
  return present;
}

bool internal_ipv4(const uint8_t a[4]) {
  return a[0] == 10 || a[0] == 127 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254) || (a[0] >= 224 && a[0] <= 239) ||
         (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0);
}

}  // namespace

std::expected<ParsedUrl, std::string> parse_url(std::string_view text) {
  UrlHandle handle;
  if (!handle.url) return std::unexpected("out of memory");
  std::string owned(text);
  CURLUcode rc = curl_url_set(handle.url, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  ParsedUrl out;
  out.scheme = ascii_lower(url_part(handle.url, CURLUPART_SCHEME));
  std::string host = url_part(handle.url, CURLUPART_HOST);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  out.host = out.scheme == "http" || out.scheme == "https" ? ascii_lower(host) : host;
  out.has_user = !url_part(handle.url, CURLUPART_USER).empty();
  out.has_password = has_url_part(handle.url, CURLUPART_PASSWORD);
  return out;
}

bool is_loopback_host(std::string_view host) {
  std::string h = ascii_lower(host);
  return h == "localhost" || h == "127.0.0.1" || h == "::1";
}

bool is_internal_rpc_host(std::string_view host) {
  std::string h = ascii_lower(codec::trim_white_space(host));
  if (is_loopback_host(h)) return true;
  if (h.size() >= 10 && h.compare(h.size() - 10, 10, ".localhost") == 0) return true;
  uint8_t v4[4];
  if (inet_pton(AF_INET, h.c_str(), v4) == 1) return internal_ipv4(v4);
  uint8_t v6[16];
  if (inet_pton(AF_INET6, h.c_str(), v6) != 1) return false;
  static constexpr uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(v6, v6 + 12, mapped_prefix)) return internal_ipv4(v6 + 12);
  bool all_zero = std::all_of(v6, v6 + 15, [](uint8_t b) { return b == 0; });
  if (all_zero && (v6[15] == 0 || v6[15] == 1)) return true;  // :: and ::1
  return v6[0] == 0xFF || (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80) || (v6[0] & 0xFE) == 0xFC;
}

}  // namespace kestrum::net
