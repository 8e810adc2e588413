// Unicode white space and blank texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::codec {

// The White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(uint32_t code_point);

// The text without leading and trailing white space (ASCII white space only, for text
// that is not valid UTF-8).
std::string_view trim_white_space(std::string_view text);

// The text with ASCII letters in lower case and every other byte as it is, whatever the
// process locale.
std::string ascii_lower(std::string_view text);

// Empty after trimming white space.
inline bool is_blank(std::string_view text) {
  return trim_white_space(text).empty();
}
// Absent, or empty after trimming white space.
inline bool is_blank_option(const std::optional<std::string>& text) {
  return !text || is_blank(*text);
}

}  // namespace kestrum::codec
