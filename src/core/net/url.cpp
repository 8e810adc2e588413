/*
 * Splits an absolute URL into the parts a request needs and reduces its host to one canonical
 * spelling. parse_url checks the characters, cuts off the scheme, then the authority, and divides
 * that into credentials, host and port. Bracketed hosts pass through inet_pton and inet_ntop;
 * other hosts go through IDNA if they are not ASCII, lose a final dot, and become a dotted quad if
 * their last label is numeric. When this changes the host, the request URL is rebuilt around the
 * new one, so that the host field and the URL agree.
 */
#include "net/url.hpp"

#include <arpa/inet.h>
#include <idn2.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "codec/unicode.hpp"

namespace kestrum::net {

namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x80; });
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

uint16_t default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

// The ASCII form of an internationalised host name (UTS #46 non-transitional
// processing, transitional as a fallback), from UTF-8 whatever the process locale is.
std::expected<std::string, std::string> idna_to_ascii(const std::string& host) {
  char* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(host.c_str()), reinterpret_cast<uint8_t**>(&out),
                          IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  // The second attempt runs only when the first fails, so a name valid under both rule sets keeps
  // its non-transitional form.
  if (rc != IDN2_OK)
    rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(host.c_str()), reinterpret_cast<uint8_t**>(&out),
                        IDN2_TRANSITIONAL);
  if (rc != IDN2_OK) return std::unexpected(std::string("host has no ASCII form: ") + idn2_strerror(rc));
  // The library allocates the result, so it is copied and then released with the library's own
  // function.
  std::string ascii(out);
  idn2_free(out);
  return ascii;
}

// One part of a numeric IPv4 spelling: decimal, octal with a leading 0, or hex with 0x.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
    if (part.empty()) return 0;  // "0x" alone is zero, as for inet_aton
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (is_digit(c)) {
      digit = c - '0';
    } else if (base == 16 && is_hex(c)) {
      // Setting bit 0x20 folds upper case to lower: 'B' becomes 'b', which gives 11.
      digit = (c | 0x20) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    // Refuses 8 and 9 in an octal part, so "08" is an error and not decimal eight.
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    // Checked after each digit, so value stays within 32 bits and the 64-bit multiplication cannot
    // wrap, however long the part is.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return value;
}

// Whether the last label is a number (digits, or 0x and hex digits): such a host can
// only be an IPv4 address, as browsers and resolvers (inet_aton) read it.
bool ends_in_number(std::string_view host) {
  size_t dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  // Digits alone decide, even if they are no valid number: "example.09" is sent to normalise_ipv4
  // and refused there instead of passing as a name.
  if (std::all_of(last.begin(), last.end(), is_digit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::all_of(last.begin() + 2, last.end(), is_hex);
}

// "a", "a.b", "a.b.c" or "a.b.c.d" with numeric parts, the last filling the rest of
// the address, as a dotted quad.
std::expected<std::string, std::string> normalise_ipv4(std::string_view host) {
  std::vector<uint64_t> parts;
  size_t at = 0;
  for (;;) {
    size_t dot = host.find('.', at);
    // An empty part, as in "1..2", has no number and fails the whole address.
    auto part = ipv4_number(host.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (!part) return std::unexpected("bad IPv4 address");
    parts.push_back(*part);
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  if (parts.size() > 4) return std::unexpected("bad IPv4 address");
  uint64_t value = 0;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] > 255) return std::unexpected("bad IPv4 address");
    // Leading parts fill one byte each from the top: the first is shifted by 24 bits, the second
    // by 16, the third by 8.
    value |= parts[i] << (8 * (3 - i));
  }
  const int rest = static_cast<int>(5 - parts.size());  // bytes the last part fills
  // For "127.1" there are two parts, so the last fills 3 bytes and must be below 2^24. The value
  // becomes 0x7F000001, written as 127.0.0.1. With four parts the last has one byte and must be
  // below 256.
  if (parts.back() >= (uint64_t(1) << (8 * rest))) return std::unexpected("bad IPv4 address");
  value |= parts.back();
  return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 255) + "." +
         std::to_string((value >> 8) & 255) + "." + std::to_string(value & 255);
}

// Host names: letters, digits, '-', '.', '_', '~', and non-ASCII (converted by IDNA).
bool valid_name_byte(unsigned char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~' || c >= 0x80;
}

void append_percent_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    // Only non-ASCII bytes are escaped, so "é" in UTF-8 becomes "%C3%A9" while an existing "%20"
    // is not escaped twice.
    if (c >= 0x80) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string ParsedUrl::authority() const {
  // Among hosts from parse_url only IPv6 addresses contain a colon, because valid_name_byte
  // refuses it in names.
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != default_port(scheme)) out += ":" + std::to_string(port);
  return out;
}

std::expected<ParsedUrl, std::string> parse_url(std::string_view text) {
  // Done before any splitting, so no line break can reach the target and end a request line early.
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7F) return std::unexpected("URL contains white space or a control character");
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0]) ||
      !std::all_of(text.begin(), text.begin() + colon,
                   [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }))
    return std::unexpected("not an absolute URL (scheme://host/...)");
  ParsedUrl out;
  out.scheme = codec::ascii_lower(text.substr(0, colon));
  // As the URL standard reads them: the schemes of network protocols need a host, while
  // file: and schemes it does not know parse without one ("file:///tmp/x", "mailto:x"),
  // leaving the host empty for the caller to refuse.
  const bool needs_host = out.scheme == "http" || out.scheme == "https" || out.scheme == "ws" ||
                          out.scheme == "wss" || out.scheme == "ftp";
  if (text.substr(colon + 1, 2) != "//") {
    if (needs_host) return std::unexpected("not an absolute URL (scheme://host/...)");
    out.request_url = std::string(text);
    return out;
  }
  const size_t authority_start = colon + 3;
  size_t authority_end = text.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = text.size();
  std::string_view authority = text.substr(authority_start, authority_end - authority_start);
  std::string_view rest = text.substr(authority_end);

  // The last '@' ends the credentials, so "a@b@host" reaches "host" with the userinfo "a@b".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
    size_t split = out.userinfo.find(':');
    // A colon at position 0 means an empty user name: ":pw@" has a password only, "me@" a user
    // only, and "me:@" both, the password being empty.
    out.has_user = split != 0 && !out.userinfo.empty();
    out.has_password = split != std::string::npos;
  }

  std::string_view written_host;
  std::string_view port_text;
  std::string ipv6_host;
  bool ipv6 = false;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("bad IPv6 address: no closing bracket");
    written_host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::unexpected("bad characters after an IPv6 address");
    if (!after.empty()) {
      port_text = after.substr(1);
      out.port_written = true;
    }
    uint8_t address[16];
    if (inet_pton(AF_INET6, std::string(written_host).c_str(), address) != 1)
      return std::unexpected("bad IPv6 address");
    // The address in its serialized (compressed) form, so that every spelling of an
    // address is judged, compared and requested as the same host.
    char compressed[INET6_ADDRSTRLEN];
    if (!inet_ntop(AF_INET6, address, compressed, sizeof compressed)) return std::unexpected("bad IPv6 address");
    ipv6_host = compressed;
    ipv6 = true;
  } else {
    // Splitting at the last colon leaves any earlier one in the host, where the character check
    // refuses it: "a:b:80" fails.
    size_t port_colon = authority.rfind(':');
    written_host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) {
      port_text = authority.substr(port_colon + 1);
      out.port_written = true;
    }
    if (!std::all_of(written_host.begin(), written_host.end(), valid_name_byte))
      return std::unexpected("bad host name");
  }
  out.port = default_port(out.scheme);
  if (!port_text.empty()) {
    // The length and digit checks come before std::stoul, which would throw on text without digits
    // or on a value out of range.
    if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), is_digit) ||
        std::stoul(std::string(port_text)) > 65535)
      return std::unexpected("port is not a decimal number between 0 and 65535");
    out.port = static_cast<uint16_t>(std::stoul(std::string(port_text)));
  } else {
    out.port_written = false;  // "host:" names no port
  }

  if (written_host.empty()) {
    if (needs_host) return std::unexpected("empty host");
    out.request_url = std::string(text);
    return out;
  }
  std::string host = ipv6 ? ipv6_host : std::string(written_host);
  if (!ipv6) {
    if (!is_ascii(host)) {
      auto ascii = idna_to_ascii(host);
      if (!ascii) return std::unexpected(ascii.error());
      host = std::move(*ascii);
      // IDNA mapping can turn a non-ASCII character into ASCII punctuation, so the converted name
      // must pass the same check again.
      if (!std::all_of(host.begin(), host.end(), valid_name_byte)) return std::unexpected("bad host name");
    }
    // The final dot has to go before ends_in_number looks: "127.1." would otherwise have an empty
    // last label and count as a name. Only one dot is removed, so "a.." still fails the next
    // check.
    if (host.size() > 1 && host.back() == '.') host.pop_back();
    if (host.find("..") != std::string::npos || (!host.empty() && (host.front() == '.' || host.back() == '.')))
      return std::unexpected("bad host name: empty label");
    if (ends_in_number(host)) {
      auto quad = normalise_ipv4(codec::ascii_lower(host));
      if (!quad) return std::unexpected(quad.error());
      host = std::move(*quad);
    }
  }
  out.host_converted = codec::ascii_lower(host) != codec::ascii_lower(written_host);
  out.request_url = std::string(text);
  if (out.host_converted) {
    const size_t host_offset = static_cast<size_t>(authority.data() - text.data());
    out.request_url = std::string(text.substr(0, host_offset)) + (ipv6 ? "[" + host + "]" : host);
    if (out.port_written) out.request_url += ":" + std::string(port_text);
    out.request_url += rest;
  }
  out.host = codec::ascii_lower(host);

  std::string_view path = rest.substr(0, rest.find('#'));
  if (path.empty() || path.front() != '/') out.target = "/";
  append_percent_encoded(out.target, path);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The bound makes sure both digits exist, so "%4" at the end of the text stays as it is.
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      auto nibble = [](char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; };
      // "%2F" gives 2 * 16 + 15 = 47, a slash. Output is not scanned again, so "%2541" becomes
      // "%41" and not "A".
      out += static_cast<char>(nibble(text[i + 1]) * 16 + nibble(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace kestrum::net
