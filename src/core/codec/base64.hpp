// Base64, standard alphabet, padded.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kestrum::codec {

std::string base64_encode(std::span<const uint8_t> bytes);

}  // namespace kestrum::codec
