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

// A file name (any bytes) as a message shows it: valid UTF-8 without control characters
// stays as it is; control characters, backslashes and bytes that are not UTF-8 become
// escapes ("\n", "\\", "\xff"), so the message stays one valid line and names the file
// exactly.
std::string display_name(std::string_view name);

// One character (a Unicode code point) between single quotes.
std::string debug_quoted_char(uint32_t code_point);

}  // namespace kestrum::codec
