// Base64, standard alphabet, padded.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::codec {

std::string base64_encode(std::span<const uint8_t> bytes);

// The bytes of a padded base64 text; anything else (another alphabet, white space, a
// missing or misplaced '=', bits set past the end) is refused, so each byte string has
// exactly one text. The failure is a message.
std::expected<std::vector<uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace kestrum::codec
