// A 32-byte digest and its lower-case hexadecimal form.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kestrum {

using Hash32 = std::array<uint8_t, 32>;

}  // namespace kestrum
