/*
 * Converts between bytes and base58 text by treating the input as one big number and changing its
 * base digit by digit. Both directions keep the result least significant digit first, so it grows
 * at the back, and reverse it at the end. Leading zeros add nothing to a number, so they are
 * carried separately as '1' characters. The work grows with the square of the input length.
 */
#include "codec/base58.hpp"

#include <algorithm>
#include <array>

#include "codec/debug_text.hpp"

namespace kestrum::codec {

namespace {

constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<int8_t, 128> make_decode_table() {
  std::array<int8_t, 128> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 58; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = make_decode_table();

constexpr std::string_view kTooSmall = "buffer provided to decode base58 encoded string into was too small";

}  // namespace

std::string base58_encode(std::span<const uint8_t> bytes) {
  // Little-endian base-58 digits of the number the bytes spell, big-endian.
  std::vector<uint8_t> digits;
  for (uint8_t byte : bytes) {
    uint32_t carry = byte;
    // Multiplies the number by 256 and adds the byte. For {1, 0}, digits [1] become [24, 4], as
    // 256 = 4 * 58 + 24, which prints as "5R".
    for (auto& d : digits) {
      carry += static_cast<uint32_t>(d) << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out;
  for (uint8_t byte : bytes) {
    if (byte != 0) break;
    out += '1';
  }
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += kAlphabet[*it];
  return out;
}

std::expected<std::vector<uint8_t>, std::string> base58_decode(std::string_view text, size_t capacity) {
  // Little-endian bytes of the number, grown digit by digit; never past `capacity`.
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c > 127)
      return std::unexpected("provided string contained non-ascii character starting at byte " + std::to_string(i));
    int value = kDecode[c];
    if (value < 0)
      return std::unexpected("provided string contained invalid character " + debug_quoted_char(c) + " at byte " +
                             std::to_string(i));
    uint32_t carry = static_cast<uint32_t>(value);
    // The reverse step, times 58 plus the digit: "5R" gives [4], then 4 * 58 + 24 = 256, stored as
    // [0, 1].
    for (auto& b : out) {
      carry += static_cast<uint32_t>(b) * 58;
      b = static_cast<uint8_t>(carry & 0xFF);
      carry >>= 8;
    }
    while (carry) {
      if (out.size() == capacity) return std::unexpected(std::string(kTooSmall));
      out.push_back(static_cast<uint8_t>(carry & 0xFF));
      carry >>= 8;
    }
  }
  // Leading '1's left no bytes above. Their zeros are appended at the high end, so the reversal
  // puts them first; they count towards `capacity` too.
  for (char c : text) {
    if (c != '1') break;
    if (out.size() == capacity) return std::unexpected(std::string(kTooSmall));
    out.push_back(0);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace kestrum::codec
