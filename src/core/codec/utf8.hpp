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

// Whether `s`, read code point by code point as next_code_point reads it, holds a
// control character (U+0000-U+001F, U+007F-U+009F) or the ASCII character `also`. Text
// all in ASCII, the common case, is judged a byte at a time without decoding.
bool has_control_or(std::string_view s, char also);

}  // namespace kestrum::codec
