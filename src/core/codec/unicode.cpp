#include "codec/unicode.hpp"

#include "codec/utf8.hpp"

namespace kestrum::codec {

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  if (!is_valid_utf8(text)) {
    // Text that is not UTF-8 (a host name or path from outside, say): only ASCII white
    // space is white space there.
    auto ascii_space = [](char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; };
    size_t b = 0, e = text.size();
    while (b < e && ascii_space(text[b])) ++b;
    while (e > b && ascii_space(text[e - 1])) --e;
    return text.substr(b, e - b);
  }
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    if (!is_white_space(next_code_point(text, next))) break;
    begin = next;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t probe = start;
    if (!is_white_space(next_code_point(text, probe))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace kestrum::codec
