#include "json/writer.hpp"

#include <array>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

size_t plain_run(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1f);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // A byte is a control character when the larger of it and 0x1f is 0x1f.
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
    if (const int mask = _mm_movemask_epi8(special)) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  while (i < n && !kEscape[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

void write_string(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0;;) {
    const size_t run = plain_run(s.substr(i));
    out.append(s.data() + i, run);
    i += run;
    if (i == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i++]);
    const char esc = kEscape[c];
    out += '\\';
    out += esc;
    if (esc == 'u') {
      static constexpr char hex[] = "0123456789abcdef";
      out += "00";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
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
