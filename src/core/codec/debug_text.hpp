// Quoting of texts and characters inside error messages: printable characters stay as
// they are, quotes and backslashes are escaped, and control characters are shown as
// escapes ("\n", "\0", "\u{7f}").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrum::codec {

// The text between double quotes.
std::string debug_quoted_str(std::string_view s);

// One character (a Unicode code point) between single quotes.
std::string debug_quoted_char(uint32_t code_point);

}  // namespace kestrum::codec
