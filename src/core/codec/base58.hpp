// Base58 with the Bitcoin alphabet.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::codec {

std::string base58_encode(std::span<const uint8_t> bytes);

// Decodes into at most `capacity` bytes. Failures are described as "provided string
// contained invalid character 'x' at byte N", "provided string contained non-ascii
// character starting at byte N" or "buffer provided to decode base58 encoded string
// into was too small".
std::expected<std::vector<uint8_t>, std::string> base58_decode(std::string_view text, size_t capacity);

}  // namespace kestrum::codec
