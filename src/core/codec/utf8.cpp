/*
 * Checks, writes and reads UTF-8. is_valid_utf8 is the strict check; next_code_point makes none of
 * its own beyond staying inside the text, so on malformed input it still returns some value and
 * moves on. has_control_or judges ASCII text from its bytes and falls back to next_code_point for
 * the rest.
 */
#include "codec/utf8.hpp"

#include <algorithm>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kestrum::codec {

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Skip ASCII eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      __builtin_memcpy(&w, p + i, 8);
      // A non-ASCII byte has its top bit set, so one mask tests all eight; the byte-wise steps
      // below then find it.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    // The blocks may have used up the text exactly, leaving no byte to read.
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    // The smallest value that needs this length. It refuses overlong forms: C0 80 decodes to 0,
    // below 0x80.
    uint32_t min;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
      if (i + k >= n) return false;
      unsigned char cc = p[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // 0xD800 to 0xDFFF are surrogates, which UTF-8 may not carry.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // The lead byte takes the top bits and each following byte six more: U+00E9 becomes C3 A9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// `i` must be below s.size(). The lead byte alone sets the length: E2 82 AC returns 0x20AC and
// moves `i` by 3.
uint32_t next_code_point(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : 3;
  uint32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k <= extra && i + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i = std::min(i + extra + 1, s.size());  // never past the end, even for a cut sequence
  return cp;
}

bool has_control_or(std::string_view s, char also) {
  size_t i = 0;
  unsigned char any = 0, found = 0;
#ifdef __SSE2__
  const __m128i control = _mm_set1_epi8(0x1f), del = _mm_set1_epi8(0x7f), extra = _mm_set1_epi8(also);
  __m128i high = _mm_setzero_si128(), hits = _mm_setzero_si128();
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    high = _mm_or_si128(high, v);
    // SSE2 has no unsigned byte comparison; max(v, 0x1f) equals 0x1f exactly when v <= 0x1f.
    hits = _mm_or_si128(hits, _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(v, control), control),
                                           _mm_or_si128(_mm_cmpeq_epi8(v, del), _mm_cmpeq_epi8(v, extra))));
  }
  any = _mm_movemask_epi8(high) ? 0x80 : 0;
  found = _mm_movemask_epi8(hits) ? 1 : 0;
#endif
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    any |= c;
    found |= static_cast<unsigned char>((c <= 0x1F) | (c == 0x7F) | (s[i] == also));
  }
  // Byte hits settle the matter for pure ASCII only. Otherwise the text is decoded from the start,
  // because U+0080 to U+009F take two bytes and a cut sequence can swallow an ASCII byte after it.
  if (!(any & 0x80)) return found;
  for (size_t i = 0; i < s.size();) {
    const uint32_t c = next_code_point(s, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == static_cast<unsigned char>(also)) return true;
  }
  return false;
}

}  // namespace kestrum::codec
