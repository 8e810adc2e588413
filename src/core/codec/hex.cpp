#include "codec/hex.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "codec/debug_text.hpp"

namespace kestrum::codec {

namespace {

// Every byte's value as a hex digit, or -1: looked up rather than tested, as digits and
// letters come in no order a branch could learn.
constexpr std::array<int8_t, 256> make_digit_table() {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = c >= '0' && c <= '9'   ? static_cast<int8_t>(c - '0')
           : c >= 'a' && c <= 'f' ? static_cast<int8_t>(c - 'a' + 10)
           : c >= 'A' && c <= 'F' ? static_cast<int8_t>(c - 'A' + 10)
                                  : int8_t{-1};
  return t;
}
constexpr auto kDigit = make_digit_table();

int hex_digit(unsigned char c) { return kDigit[c]; }

}  // namespace

bool is_lower_hex(std::string_view text, size_t digits) {
  return text.size() == digits &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string hex_encode(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

std::expected<std::vector<uint8_t>, std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected("Odd number of digits");
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < text.size(); ++i) {
    // Each byte of the text is judged on its own, so a byte of a multi-byte character
    // is reported as the character with that byte's value.
    auto c = static_cast<unsigned char>(text[i]);
    int v = hex_digit(c);
    if (v < 0)
      return std::unexpected("Invalid character " + debug_quoted_char(c) + " at position " + std::to_string(i));
    out[i / 2] = static_cast<uint8_t>(i % 2 ? (out[i / 2] | v) : (v << 4));
  }
  return out;
}

bool hex_decode_into(std::string_view text, uint8_t* out, size_t size) {
  if (text.size() != 2 * size) return false;
  int invalid = 0;  // any digit's -1 sets the sign bit; one test at the end
  for (size_t i = 0; i < size; ++i) {
    const int high = hex_digit(static_cast<unsigned char>(text[2 * i]));
    const int low = hex_digit(static_cast<unsigned char>(text[2 * i + 1]));
    invalid |= high | low;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return invalid >= 0;
}

Result<Hash32> parse_hash32_hex(std::string_view text) {
  constexpr std::string_view context = "parse hash hex";
  Hash32 decoded;
  if (hex_decode_into(text, decoded.data(), decoded.size())) return decoded;
  auto bytes = hex_decode(text);
  if (!bytes) return fail(KestrumError::validation(context, "invalid hex hash: " + bytes.error()));
  if (bytes->size() != 32)
    return fail(KestrumError::validation(context, "hash must be exactly 32 bytes (64 hex chars)"));
  Hash32 out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace kestrum::codec
