// Canonical JSON writing: compact, no white space, minimal string escaping with
// non-ASCII text kept as raw UTF-8.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrum::json {

// Appends `s` as a JSON string: `"` and `\` escaped, \b \f \n \r \t for those control
// characters, \u00xx (lower-case hex) for the other ones below U+0020, every other
// byte copied as it is.
void write_string(std::string& out, std::string_view s);

// How many bytes from the start of `s` a JSON string holds as they are: up to the first
// quote, backslash or control character (or the end), sixteen bytes at a time.
size_t plain_run(std::string_view s);

inline void write_unsigned(std::string& out, uint64_t v) {
  char buf[20];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

inline void write_bool(std::string& out, bool v) {
  out += v ? "true" : "false";
}

inline void write_null(std::string& out) {
  out += "null";
}

// A byte array as a JSON array of numbers.
void write_byte_array(std::string& out, const uint8_t* data, size_t size);

}  // namespace kestrum::json
