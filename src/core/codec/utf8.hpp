// UTF-8 checks and encoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrum::codec {

bool is_valid_utf8(std::string_view s);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, uint32_t code_point);

// Decodes the code point starting at `i` of valid UTF-8 text and advances `i` past it.
uint32_t next_code_point(std::string_view s, size_t& i);

}  // namespace kestrum::codec
