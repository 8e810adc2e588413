// Strict JSON reader. It walks the text once, validating every value (also the ones a
// record ignores), and reports problems in the wording the system's messages use:
// "<problem> at line L column C", with lines counted from 1 and columns counted in
// bytes from the start of the line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrum::json {

// A number as the reader sees it before a typed field takes it.
struct Number {
  enum class Kind { Unsigned, Signed, Float } kind;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

// Describes a value that had the wrong type or was out of range, as in
// "integer `-1`", "floating point `1.5`", "string \"x\"", "null", "map".
std::string describe_number(const Number& n);
std::string describe_string(std::string_view s);

class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), len_(text.size()) {}

  // --- error state -------------------------------------------------------------
  bool failed() const { return failed_; }
  // The parser's description: the problem and, where known, its position.
  std::string error_text() const;
  // The problem alone, without its position.
  const std::string& problem() const { return problem_; }
  // Fails at the position just past what has been consumed.
  bool error(std::string_view problem);
  // Fails at the position of the next, not yet consumed, byte.
  bool peek_error(std::string_view problem);
  // Fails without a position; fix_position adds the current one when the value that
  // was being read is left.
  bool data_error(std::string problem);
  void fix_position();
  // Keeps the current error across a call that may fail too (the first error wins).
  struct SavedError {
    bool failed;
    std::string problem;
    size_t line, column;
  };
  SavedError save_error() const { return {failed_, problem_, line_, column_}; }
  void restore_error(SavedError saved);

  // --- bytes ---------------------------------------------------------------------
  // Skips white space and returns the next byte, or -1 at the end of the text.
  int parse_whitespace();
  void eat() { ++index_; }

  // --- syntax pieces -----------------------------------------------------------
  bool parse_ident(std::string_view rest);
  // Reads a string whose opening quote has been consumed, decoding escapes.
  bool parse_str(std::string& out);
  bool ignore_str();
  // Reads a number whose leading '-' (if any) has been consumed.
  bool parse_integer(bool positive, Number& out);
  bool ignore_value();
  // The whole text must end after the value, apart from white space.
  bool end();

  bool enter_nested();
  void leave_nested() { ++remaining_depth_; }

  // Sequence and map walking, one step at a time.
  bool has_next_element(bool& first, bool& has);
  bool end_seq();
  bool has_next_key(bool& first, bool& has);
  bool parse_object_colon();
  bool end_map();

  // --- typed values --------------------------------------------------------------
  bool read_string(std::string& out);
  // An unsigned integer no greater than `max`; `expected` names the type ("u64").
  bool read_unsigned(uint64_t& out, uint64_t max, std::string_view expected);
  bool read_bool(bool& out);
  // A signed 64-bit integer; `expected` names the type ("i64").
  bool read_signed(int64_t& out, std::string_view expected);
  // A unit variant written as its name; `index` is its position in `names`.
  bool read_variant(const std::string_view* names, size_t count, size_t& index);
  // Reads (or looks at) the value that is there and fails with "invalid type".
  bool peek_invalid_type(std::string_view expected);
  bool invalid_type(const std::string& unexpected, std::string_view expected);
  bool invalid_value(const std::string& unexpected, std::string_view expected);
  // The failures of typed records and arrays, in the reader's wording.
  bool eof_before_value();                                        // at the next byte
  bool no_value();                                                // "expected value", at the next byte
  bool trailing_element();                                        // at the next byte
  bool invalid_length(size_t count, std::string_view expected);  // "invalid length 2, expected ..."
  bool missing_field(std::string_view name);                      // "missing field `name`"
  bool duplicate_field(std::string_view name);                    // "duplicate field `name`"
  // "unknown field `name`, expected one of `a`, `b`" (after the key: its value is not read)
  bool unknown_field(std::string_view name, const std::string_view* expected, size_t count);

  size_t index() const { return index_; }

  // Reads a small unsigned integer (at most 255) written in its plain form and directly
  // followed by ',' or ']', as byte arrays nearly always are; returns false, consuming
  // nothing, for anything else, which the general path then reads and judges.
  bool try_plain_byte(uint8_t& out) {
    const char* p = p_ + index_;
    size_t left = len_ - index_;
    unsigned d0 = left > 1 ? static_cast<unsigned char>(p[0]) - '0' : 10;
    if (d0 > 9) return false;
    unsigned v = d0;
    size_t n = 1;
    if (d0 != 0) {
      while (n < 3 && n < left && static_cast<unsigned>(static_cast<unsigned char>(p[n]) - '0') <= 9)
        v = v * 10 + (static_cast<unsigned char>(p[n++]) - '0');
    }
    if (n >= left || (p[n] != ',' && p[n] != ']') || v > 255) return false;
    out = static_cast<uint8_t>(v);
    index_ += n;
    return true;
  }

 private:
  bool parse_number(bool positive, uint64_t significand, size_t start, Number& out);
  // Reads a number where a typed integer is expected (anything else is "invalid type").
  bool read_number(Number& n, std::string_view expected);
  // "invalid type" for a float, "invalid value" for an integer that does not fit.
  bool number_out_of_range(const Number& n, std::string_view expected);
  bool parse_float_tail(bool positive, size_t start, Number& out);
  // Advances to the next quote, backslash or control character (or the end).
  void skip_to_escape();
  bool parse_escape(std::string& out);
  bool decode_hex_escape(uint32_t& out);
  bool ignore_integer();
  bool ignore_escape();
  int next_char_or_null();
  int peek_or_null() const { return index_ < len_ ? static_cast<unsigned char>(p_[index_]) : 0; }
  void set_position(size_t at);

  const char* p_;
  size_t len_;
  size_t index_ = 0;
  int remaining_depth_ = 128;

  bool failed_ = false;
  std::string problem_;
  size_t line_ = 0;  // 0: no position yet
  size_t column_ = 0;
};

}  // namespace kestrum::json
