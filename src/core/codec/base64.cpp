/*
 * Encodes bytes as padded standard base64 and decodes it strictly, so that one byte string has
 * just one accepted padded text in that alphabet. The lenient entry point, base64_decode_either,
 * rewrites URL-safe or unpadded text into the standard form and hands it to the strict decoder.
 */
#include "codec/base64.hpp"

namespace kestrum::codec {

std::string base64_encode(std::span<const uint8_t> bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Sized once and written in place: a payload of megabytes is millions of characters.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* p = out.data();
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, p += 4) {
    const uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    p[0] = alphabet[v >> 18];
    p[1] = alphabet[(v >> 12) & 63];
    p[2] = alphabet[(v >> 6) & 63];
    p[3] = alphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  // The string was filled with '=' beforehand, so positions not written here are the padding. One
  // byte 0x4D gives 19 and 16, so "TQ==".
  if (rest) {
    uint32_t v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    p[0] = alphabet[v >> 18];
    p[1] = alphabet[(v >> 12) & 63];
    if (rest == 2) p[2] = alphabet[(v >> 6) & 63];
  }
  return out;
}

std::expected<std::vector<uint8_t>, std::string> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::unexpected("base64 text length is not a multiple of 4");
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding counts only in the last group; an '=' anywhere earlier fails as an invalid
    // character.
    const size_t pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    // Refuses a group such as "ab=c", where a character follows the '='.
    if (pad == 1 && text[i + 2] == '=') return std::unexpected("misplaced base64 padding");
    uint32_t v = 0;
    for (size_t k = 0; k < 4 - pad; ++k) {
      int d = value(text[i + k]);
      if (d < 0) return std::unexpected("invalid base64 character at " + std::to_string(i + k));
      v |= static_cast<uint32_t>(d) << (18 - 6 * k);
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(v));
    // The bits below the last whole byte must be zero: "TQ==" passes, but "TR==" leaves 0x1000 and
    // is refused, since it would decode to the same byte.
    if ((pad == 1 && (v & 0xFF)) || (pad == 2 && (v & 0xFFFF))) return std::unexpected("non-canonical base64 padding");
  }
  return out;
}

std::expected<std::vector<uint8_t>, std::string> base64_decode_either(std::string_view text) {
  const bool standard = text.find_first_of("+/") != std::string_view::npos;
  const bool url_safe = text.find_first_of("-_") != std::string_view::npos;
  if (standard && url_safe) return std::unexpected("base64 text mixes the standard and URL-safe alphabets");
  std::string padded(text);
  // The replacement is one for one, so positions in error messages still fit the caller's text.
  if (url_safe)
    for (char& c : padded) c = c == '-' ? '+' : c == '_' ? '/' : c;
  if (padded.find('=') == std::string::npos) {
    // A lone last character carries 6 bits, too few for a byte, so no padding could complete it.
    if (padded.size() % 4 == 1) return std::unexpected("base64 text length is one more than a multiple of 4");
    padded.append((4 - padded.size() % 4) % 4, '=');
  }
  // Text that already has an '=' gets no more padding and must meet the strict length rule as it
  // stands.
  return base64_decode(padded);
}

}  // namespace kestrum::codec
