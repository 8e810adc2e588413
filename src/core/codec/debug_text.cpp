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

std::string debug_quoted_char(uint32_t code_point) {
  std::string out = "'";
  append_escaped(out, code_point, '\'');
  out += '\'';
  return out;
}

}  // namespace kestrum::codec
