#include "json/writer.hpp"

#include <array>

namespace kestrum::json {

namespace {

// For every byte: 0 when it is copied as it is, otherwise the character after the
// backslash ('u' for the \u00xx form).
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr auto kEscape = make_escape_table();

// "0," .. "255," as text, with their lengths.
struct ByteTexts {
  char text[256][4];
  uint8_t len[256];
};
constexpr ByteTexts make_byte_texts() {
  ByteTexts t{};
  for (int v = 0; v < 256; ++v) {
    int n = 0;
    if (v >= 100) t.text[v][n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) t.text[v][n++] = static_cast<char>('0' + (v / 10) % 10);
    t.text[v][n++] = static_cast<char>('0' + v % 10);
    t.text[v][n] = ',';
    t.len[v] = static_cast<uint8_t>(n + 1);
  }
  return t;
}
constexpr ByteTexts kByteTexts = make_byte_texts();

}  // namespace

void write_string(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char esc = kEscape[static_cast<unsigned char>(s[i])];
    if (!esc) continue;
    out.append(s.data() + start, i - start);
    out += '\\';
    out += esc;
    if (esc == 'u') {
      static constexpr char hex[] = "0123456789abcdef";
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "00";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

void write_byte_array(std::string& out, const uint8_t* data, size_t size) {
  if (size == 0) {
    out += "[]";
    return;
  }
  size_t base = out.size();
  out.resize(base + 1 + size * 4 + 1);
  char* p = out.data() + base;
  *p++ = '[';
  for (size_t i = 0; i < size; ++i) {
    uint8_t v = data[i];
    // Copying all four bytes is safe: the buffer has room for four per element.
    __builtin_memcpy(p, kByteTexts.text[v], 4);
    p += kByteTexts.len[v];
  }
  p[-1] = ']';
  out.resize(static_cast<size_t>(p - out.data()));
}

}  // namespace kestrum::json
