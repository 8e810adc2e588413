/*
 * Turns text into forms fit for a single message line. The two quoting functions share
 * append_escaped, which handles one code point at a time and is told which quote encloses it.
 * display_name walks the bytes itself, because a file name need not be UTF-8 and any bad byte
 * needs an escape of its own.
 */
#include "codec/debug_text.hpp"

#include <cstdio>

#include "codec/utf8.hpp"

namespace kestrum::codec {

namespace {

bool is_printable(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return false;
  return true;
}

void append_escaped(std::string& out, uint32_t cp, char quote) {
  switch (cp) {
    case 0: out += "\\0"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  // Only the enclosing quote is escaped: an apostrophe between double quotes stays bare.
  if (cp == static_cast<uint32_t>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  if (!is_printable(cp)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
    out += buf;
    return;
  }
  append_utf8(out, cp);
}

}  // namespace

std::string debug_quoted_str(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) append_escaped(out, next_code_point(s, i), '"');
  out += '"';
  return out;
}

std::string display_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    // The longest valid UTF-8 sequence starting here, if any.
    size_t len = 0;
    const auto lead = static_cast<unsigned char>(name[i]);
    // 0xC0, 0xC1 and bytes from 0xF5 up start no valid sequence, so len stays 0 for them, as for
    // stray continuation bytes.
    if (lead < 0x80) len = 1;
    else if (lead >= 0xC2 && lead <= 0xDF) len = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) len = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) len = 4;
    if (len == 0 || i + len > name.size() || !is_valid_utf8(name.substr(i, len))) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", lead);
      out += buf;
      // Skips one byte, not len, so a good character after a bad lead survives: C3 41 becomes
      // "\xc3" and then "A".
      ++i;
      continue;
    }
    size_t at = i;
    const uint32_t cp = next_code_point(name, at);
    i += len;
    if (cp == '\\') out += "\\\\";
    else if (cp == '\n') out += "\\n";
    else if (cp == '\t') out += "\\t";
    else if (cp == '\r') out += "\\r";
    else if (!is_printable(cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, cp < 0x100 ? "\\x%02x" : "\\u{%x}", cp);
      out += buf;
    } else {
      out.append(name.substr(i - len, len));
    }
  }
  return out;
}

std::string debug_quoted_char(uint32_t code_point) {
  std::string out = "'";
  append_escaped(out, code_point, '\'');
  out += '\'';
  return out;
}

}  // namespace kestrum::codec
