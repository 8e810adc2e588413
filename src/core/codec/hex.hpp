// Hexadecimal encoding and decoding.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "hash32.hpp"

namespace kestrum::codec {

// Lower-case hex of the bytes.
std::string hex_encode(std::span<const uint8_t> bytes);

inline std::string hex_encode(const Hash32& h) {
  return hex_encode(std::span<const uint8_t>(h));
}

// Whether `text` is exactly `digits` lower-case hex digits: the one spelling of a hash or
// key id that this system writes and compares.
bool is_lower_hex(std::string_view text, size_t digits);

// Decodes hex in either case. A failure is described as "Odd number of digits" or
// "Invalid character 'x' at position N" (the first offending byte, by index).
std::expected<std::vector<uint8_t>, std::string> hex_decode(std::string_view text);

// Why a text is not the hex of exactly N bytes: not hex at all (`text` is the decoder's
// description), or hex of another length.
struct HexProblem {
  bool wrong_length;
  std::string text;
};

// Decodes the hex of exactly `size` bytes into `out` without allocating; false (and
// `out` undefined) when `text` is anything else.
bool hex_decode_into(std::string_view text, uint8_t* out, size_t size);

// Hex of exactly N bytes.
template <size_t N>
std::expected<std::array<uint8_t, N>, HexProblem> hex_decode_exact(std::string_view text) {
  std::array<uint8_t, N> decoded;
  if (hex_decode_into(text, decoded.data(), N)) return decoded;
  // Not that: the decoder says why.
  auto bytes = hex_decode(text);
  if (!bytes) return std::unexpected(HexProblem{false, std::move(bytes.error())});
  if (bytes->size() != N) return std::unexpected(HexProblem{true, {}});
  std::array<uint8_t, N> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// A digest written as 64 hex digits; context "parse hash hex".
Result<Hash32> parse_hash32_hex(std::string_view text);

}  // namespace kestrum::codec
