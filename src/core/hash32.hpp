// Digests and byte views: a 32-byte digest, and text seen as the bytes it is made of.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kestrum {

using Hash32 = std::array<uint8_t, 32>;

// The UTF-8 bytes of a text, without a copy.
inline std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace kestrum
