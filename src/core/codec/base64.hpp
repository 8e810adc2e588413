// Base64: written in the standard alphabet, padded; read strictly in that form, or
// leniently in the forms signature envelopes allow.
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

// The bytes of a base64 text in the standard or the URL-safe alphabet (one of them
// throughout), padded or not, as signature envelopes may carry them; white space, mixed
// alphabets and bits set past the end are still refused.
std::expected<std::vector<uint8_t>, std::string> base64_decode_either(std::string_view text);

}  // namespace kestrum::codec
