/*
 * Parses a text held in memory on demand: callers ask for the value they expect, and a step that
 * fails records a problem and returns false. Helpers for bytes, strings and numbers advance
 * index_, and the typed reads at the end build on them. Syntax errors get a line and column at
 * once, while errors about a value's type or meaning are recorded without one and placed later by
 * fix_position(). To walk a container, callers use enter_nested(), then has_next_element() or
 * has_next_key() before each item, then leave_nested() and end_seq() or end_map().
 */
#include "json/reader.hpp"

#include <locale.h>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>

#include "codec/debug_text.hpp"
#include "codec/float_text.hpp"
#include "codec/utf8.hpp"

namespace kestrum::json {

namespace {

// These texts become part of what error_text() returns, so callers of the parse functions see any
// change of wording.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Converts in a fixed C locale, since plain strtod takes its decimal separator from the process
// locale and could stop at the point in 1.5. The copy supplies the terminating zero that strtod_l
// needs, and the locale object is created once and kept.
double parse_double(const char* begin, const char* end) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  std::string text(begin, end);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace

// The wording shows which kind the parser chose, so an integer too long for 64 bits is described
// as floating point.
std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::Signed: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::Float: return "floating point `" + codec::float_display_text(n.f) + "`";
  }
  return {};
}

std::string describe_string(std::string_view s) {
  return "string " + codec::debug_quoted_str(s);
}

// --- error state -----------------------------------------------------------------

std::string Reader::error_text() const {
  if (line_ == 0) return problem_;
  return problem_ + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
}

void Reader::set_position(size_t at) {
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < at; ++i) {
    if (p_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  line_ = line;
  column_ = at - line_start;
}

// Places the error at index_, so the column includes the offending byte when the caller has
// already stepped over it.
bool Reader::error(std::string_view problem) {
  failed_ = true;
  problem_ = problem;
  set_position(index_);
  return false;
}

// For a byte that was looked at but not consumed: the position is one further, as if it had been
// read, and is capped at the end of the text. On a single line of 10 bytes, index_ 4 gives column
// 5 and index_ 10 stays at column 10.
bool Reader::peek_error(std::string_view problem) {
  failed_ = true;
  problem_ = problem;
  set_position(std::min(index_ + 1, len_));
  return false;
}

// Leaves the position unset, because the reader may not have finished with the enclosing
// container. The record codec, for example, first tries to consume the closing bracket and then
// calls fix_position().
bool Reader::data_error(std::string problem) {
  failed_ = true;
  problem_ = std::move(problem);
  line_ = 0;
  column_ = 0;
  return false;
}

// Touches only an error still without a position, so as a failure travels out through nested
// values the innermost call decides and the outer ones change nothing.
void Reader::fix_position() {
  if (failed_ && line_ == 0) set_position(index_);
}

// Puts back the first error after a caller has tried to consume a closing bracket, since that
// attempt may have recorded another one over it.
void Reader::restore_error(SavedError saved) {
  failed_ = saved.failed;
  problem_ = std::move(saved.problem);
  line_ = saved.line;
  column_ = saved.column;
}

// --- bytes -----------------------------------------------------------------------

int Reader::parse_whitespace() {
  while (index_ < len_) {
    unsigned char c = static_cast<unsigned char>(p_[index_]);
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++index_;
    } else {
      return c;
    }
  }
  // -1 cannot clash with a byte of the text, because those are returned as 0 to 255.
  return -1;
}

// A 0 can mean the end of the text or a real zero byte. ignore_integer() needs no distinction, as
// neither is a digit.
int Reader::next_char_or_null() {
  if (index_ < len_) return static_cast<unsigned char>(p_[index_++]);
  return 0;
}

// --- syntax ----------------------------------------------------------------------

bool Reader::parse_ident(std::string_view rest) {
  // The caller has consumed the first letter, so null arrives here as ull. The byte after the word
  // is not examined: the x of nullx is left for the next step to refuse.
  for (char expected : rest) {
    if (index_ >= len_) return error(kEofValue);
    if (p_[index_++] != expected) return error(kExpectedIdent);
  }
  return true;
}

void Reader::skip_to_escape() {
  while (index_ < len_) {
    // Unsigned, because a signed char would make bytes of 0x80 and above negative, and they would
    // pass for control characters.
    unsigned char c = static_cast<unsigned char>(p_[index_]);
    if (c == '"' || c == '\\' || c < 0x20) return;
    ++index_;
  }
}

// Expects the opening quote to be consumed already. Each plain run is copied with one append and
// escapes are decoded in between, with start marking where the current run began: ab\tc is built
// from ab, a tab and c. After a failure out may hold part of the string.
bool Reader::parse_str(std::string& out) {
  out.clear();
  size_t start = index_;
  for (;;) {
    skip_to_escape();
    if (index_ == len_) return error(kEofString);
    char c = p_[index_];
    if (c == '"') {
      out.append(p_ + start, index_ - start);
      ++index_;
      // Checked once on the finished string, so ill-formed bytes are reported just after the
      // closing quote, not where they stand.
      if (!codec::is_valid_utf8(out)) return error(kInvalidCodePoint);
      return true;
    }
    if (c == '\\') {
      out.append(p_ + start, index_ - start);
      ++index_;
      if (!parse_escape(out)) return false;
      start = index_;
      continue;
    }
    // Steps over the control character first, so that the reported column includes it.
    ++index_;
    return error(kControlCharacter);
  }
}

bool Reader::decode_hex_escape(uint32_t& out) {
  if (index_ + 4 > len_) {
    index_ = len_;
    return error(kEofString);
  }
  uint32_t n = 0;
  for (int k = 0; k < 4; ++k) {
    int v = hex_value(static_cast<unsigned char>(p_[index_]));
    ++index_;
    if (v < 0) return error(kInvalidEscape);
    n = (n << 4) + static_cast<uint32_t>(v);
  }
  out = n;
  return true;
}

bool Reader::parse_escape(std::string& out) {
  if (index_ >= len_) return error(kEofString);
  char c = p_[index_++];
  switch (c) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return error(kInvalidEscape);
  }
  uint32_t n;
  if (!decode_hex_escape(n)) return false;
  // A trailing surrogate is valid only as the second half of a pair, which is read further down.
  if (n >= 0xDC00 && n <= 0xDFFF) return error(kLoneSurrogate);
  if (n < 0xD800 || n > 0xDBFF) {
    codec::append_utf8(out, n);
    return true;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  if (index_ >= len_) return error(kEofString);
  if (p_[index_++] != '\\') return error(kUnexpectedEndOfHexEscape);
  if (index_ >= len_) return error(kEofString);
  if (p_[index_++] != 'u') return error(kUnexpectedEndOfHexEscape);
  uint32_t n2;
  if (!decode_hex_escape(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return error(kLoneSurrogate);
  codec::append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

// Finds the end of a string without storing it, and checks less than parse_str(): escapes must be
// well formed, but neither UTF-8 nor the pairing of surrogates is examined.
bool Reader::ignore_str() {
  for (;;) {
    skip_to_escape();
    if (index_ == len_) return error(kEofString);
    char c = p_[index_];
    if (c == '"') {
      ++index_;
      return true;
    }
    if (c == '\\') {
      ++index_;
      if (!ignore_escape()) return false;
      continue;
    }
    return error(kControlCharacter);
  }
}

bool Reader::ignore_escape() {
  if (index_ >= len_) return error(kEofString);
  switch (p_[index_++]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': return true;
    case 'u': {
      uint32_t ignored;
      return decode_hex_escape(ignored);
    }
    default: return error(kInvalidEscape);
  }
}

// Expects index_ at the first digit, with the minus sign already consumed when positive is false.
// In that case start backs up one byte, so that a conversion from the text includes the sign.
bool Reader::parse_integer(bool positive, Number& out) {
  size_t start = positive ? index_ : index_ - 1;
  if (index_ >= len_) return error(kEofValue);
  unsigned char c = static_cast<unsigned char>(p_[index_++]);
  if (c == '0') {
    // JSON allows no leading zeros, so 01 is refused here, while 0, 0.5 and 0e1 go on.
    if (is_digit(peek_or_null())) return peek_error(kInvalidNumber);
    return parse_number(positive, 0, start, out);
  }
  if (c < '1' || c > '9') return error(kInvalidNumber);
  uint64_t significand = c - '0';
  for (;;) {
    int d = peek_or_null();
    if (!is_digit(d)) return parse_number(positive, significand, start, out);
    uint64_t digit = static_cast<uint64_t>(d - '0');
    // Tests for overflow before multiplying. UINT64_MAX is 18446744073709551615, so after
    // 1844674407370955161 a further digit of 5 still fits and a 6 does not.
    if (significand >= UINT64_MAX / 10 && (significand > UINT64_MAX / 10 || digit > UINT64_MAX % 10)) {
      // Too long for 64 bits: the number continues as a floating-point value.
      while (is_digit(peek_or_null())) eat();
      return parse_float_tail(positive, start, out);
    }
    eat();
    significand = significand * 10 + digit;
  }
}

// Picks the kind of a number whose integer digits are consumed. A plain 5 becomes Unsigned and -5
// becomes Signed, so a reader of signed values has to accept both kinds.
bool Reader::parse_number(bool positive, uint64_t significand, size_t start, Number& out) {
  int c = peek_or_null();
  if (c == '.' || c == 'e' || c == 'E') return parse_float_tail(positive, start, out);
  if (positive) {
    out = Number{Number::Kind::Unsigned, significand, 0, 0};
  } else if (significand == 0 || significand > (uint64_t{1} << 63)) {
    // "-0" and values below the 64-bit signed range are floating-point numbers.
    out = Number{Number::Kind::Float, 0, 0, -static_cast<double>(significand)};
  } else {
    // Negates in unsigned arithmetic, which wraps instead of overflowing: a significand of 2^63
    // keeps its bits and converts to INT64_MIN, which has no positive counterpart in int64_t.
    out = Number{Number::Kind::Signed, 0, static_cast<int64_t>(0 - significand), 0};
  }
  return true;
}

// Reads the fraction and exponent (when present) of a number whose integer digits have
// been consumed, then converts the whole text.
bool Reader::parse_float_tail(bool /*positive*/, size_t start, Number& out) {
  if (peek_or_null() == '.') {
    eat();
    bool any = false;
    while (is_digit(peek_or_null())) {
      eat();
      any = true;
    }
    // A point needs a digit after it. A text that ends at 1. is reported as an early end, while
    // 1.x is an invalid number.
    if (!any) return peek_error(index_ < len_ ? kInvalidNumber : kEofValue);
  }
  int c = peek_or_null();
  if (c == 'e' || c == 'E') {
    eat();
    c = peek_or_null();
    if (c == '+' || c == '-') eat();
    if (index_ >= len_) return error(kEofValue);
    if (!is_digit(static_cast<unsigned char>(p_[index_++]))) return error(kInvalidNumber);
    while (is_digit(peek_or_null())) eat();
  }
  // Converts from the original characters, not from the accumulated integer, so digits beyond 64
  // bits still count in the rounding.
  double v = parse_double(p_ + start, p_ + index_);
  // A magnitude too large for a double, such as 1e400, comes back as infinity and is refused. One
  // too small is accepted as whatever the conversion gives.
  if (std::isinf(v)) return error(kNumberOutOfRange);
  out = Number{Number::Kind::Float, 0, 0, v};
  return true;
}

// Checks the grammar of a number without computing it, so 1e400 passes here although
// parse_float_tail() refuses it. The caller has consumed any minus sign.
bool Reader::ignore_integer() {
  int c = next_char_or_null();
  if (c == '0') {
    if (is_digit(peek_or_null())) return peek_error(kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek_or_null())) eat();
  } else {
    return error(kInvalidNumber);
  }
  if (peek_or_null() == '.') {
    eat();
    bool any = false;
    while (is_digit(peek_or_null())) {
      eat();
      any = true;
    }
    if (!any) return peek_error(kInvalidNumber);
  }
  c = peek_or_null();
  if (c == 'e' || c == 'E') {
    eat();
    c = peek_or_null();
    if (c == '+' || c == '-') eat();
    if (!is_digit(next_char_or_null())) return error(kInvalidNumber);
    while (is_digit(peek_or_null())) eat();
  }
  return true;
}

// Each outer pass skips one scalar or opens one container; the inner loop then closes containers
// or takes a comma, and in an object the next key and colon are consumed before the next value.
// frames is the stack of open brackets: for [1,{"a":2}] it goes from [ to [{, back to [, and
// returns when empty. The depth limit of enter_nested() does not count these brackets.
bool Reader::ignore_value() {
  // Iterative, so that deeply nested ignored values cannot exhaust the stack.
  std::string frames;
  for (;;) {
    int peek = parse_whitespace();
    bool opened = false;
    switch (peek) {
      case -1: return peek_error(kEofValue);
      case 'n':
        eat();
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        eat();
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        eat();
        if (!parse_ident("alse")) return false;
        break;
      case '-':
        eat();
        if (!ignore_integer()) return false;
        break;
      case '"':
        eat();
        if (!ignore_str()) return false;
        break;
      case '[':
      case '{':
        frames += static_cast<char>(peek);
        eat();
        opened = true;
        break;
      default:
        if (is_digit(peek)) {
          if (!ignore_integer()) return false;
          break;
        }
        return peek_error(kExpectedValue);
    }
    if (frames.empty()) return true;
    // A comma may follow a value but not an opening bracket, so [,1] falls through to the next
    // pass and fails there with an expected value.
    bool accept_comma = !opened;
    for (;;) {
      char frame = frames.back();
      int c = parse_whitespace();
      if (c == ',' && accept_comma) {
        eat();
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        eat();
        frames.pop_back();
        if (frames.empty()) return true;
        // The container just closed is itself a value of the one around it, so a comma may now
        // follow.
        accept_comma = true;
        continue;
      }
      if (c == -1) return peek_error(frame == '[' ? kEofList : kEofObject);
      if (accept_comma) return peek_error(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
      break;
    }
    if (frames.back() == '{') {
      int c = parse_whitespace();
      if (c == -1) return peek_error(kEofObject);
      // This also catches {"a":1,} because the comma is already consumed and a closing brace
      // stands where a key must start.
      if (c != '"') return peek_error(kKeyMustBeString);
      eat();
      if (!ignore_str()) return false;
      c = parse_whitespace();
      if (c == -1) return peek_error(kEofObject);
      if (c != ':') return peek_error(kExpectedColon);
      eat();
    }
  }
}

// Meant for after the outermost value: anything but whitespace behind it makes the whole text
// fail.
bool Reader::end() {
  if (parse_whitespace() != -1) return peek_error(kTrailingCharacters);
  return true;
}

// Counts down before testing, so a starting depth of n lets n - 1 containers be open at once and
// the next one fails. Callers invoke it before eating the bracket, which is why the error is a
// peek_error().
bool Reader::enter_nested() {
  if (--remaining_depth_ == 0) return peek_error(kRecursionLimit);
  return true;
}

// Consumes the comma between elements but leaves the closing bracket for end_seq(). The caller
// owns first, sets it to true before the loop and passes the same variable each time. has is
// meaningful only when the call returns true.
bool Reader::has_next_element(bool& first, bool& has) {
  int peek = parse_whitespace();
  if (peek == -1) return peek_error(kEofList);
  if (peek == ']') {
    has = false;
    return true;
  }
  if (first) {
    first = false;
    has = true;
    return true;
  }
  if (peek != ',') return peek_error(kExpectedListCommaOrEnd);
  eat();
  int next = parse_whitespace();
  if (next == ']') return peek_error(kTrailingComma);
  if (next == -1) return peek_error(kEofValue);
  has = true;
  return true;
}

// The caller may stop before the list does: a record of two fields read from [1,2,3] takes no
// third element, so the comma is met here and reported as trailing characters.
bool Reader::end_seq() {
  int peek = parse_whitespace();
  if (peek == ']') {
    eat();
    return true;
  }
  if (peek == ',') {
    eat();
    return peek_error(parse_whitespace() == ']' ? kTrailingComma : kTrailingCharacters);
  }
  return peek_error(peek == -1 ? kEofList : kTrailingCharacters);
}

// Works like has_next_element(), but has is set to true only when a quote comes next, so the
// caller can eat that quote unseen and go straight to parse_str().
bool Reader::has_next_key(bool& first, bool& has) {
  int peek = parse_whitespace();
  if (peek == -1) return peek_error(kEofObject);
  if (peek == '}') {
    has = false;
    return true;
  }
  if (first) {
    first = false;
    if (peek != '"') return peek_error(kKeyMustBeString);
    has = true;
    return true;
  }
  if (peek != ',') return peek_error(kExpectedObjectCommaOrEnd);
  eat();
  int next = parse_whitespace();
  if (next == '"') {
    has = true;
    return true;
  }
  if (next == '}') return peek_error(kTrailingComma);
  if (next == -1) return peek_error(kEofValue);
  return peek_error(kKeyMustBeString);
}

bool Reader::parse_object_colon() {
  int peek = parse_whitespace();
  if (peek == ':') {
    eat();
    return true;
  }
  return peek_error(peek == -1 ? kEofObject : kExpectedColon);
}

// After a complete walk has_next_key() has stopped at the closing brace and this succeeds. The
// record codec also calls it after a failure part-way, and then restores the earlier error over
// whatever is recorded here.
bool Reader::end_map() {
  int peek = parse_whitespace();
  if (peek == '}') {
    eat();
    return true;
  }
  if (peek == ',') return peek_error(kTrailingComma);
  return peek_error(peek == -1 ? kEofObject : kTrailingCharacters);
}

// --- typed values ----------------------------------------------------------------

bool Reader::invalid_type(const std::string& unexpected, std::string_view expected) {
  return data_error("invalid type: " + unexpected + ", expected " + std::string(expected));
}

bool Reader::eof_before_value() {
  return peek_error(kEofValue);
}

bool Reader::no_value() {
  return peek_error(kExpectedValue);
}

// For a fixed-size array that has all its elements and meets another, which is left unconsumed.
bool Reader::trailing_element() {
  return peek_error(kTrailingCharacters);
}

bool Reader::invalid_length(size_t count, std::string_view expected) {
  return data_error("invalid length " + std::to_string(count) + ", expected " + std::string(expected));
}

bool Reader::missing_field(std::string_view name) {
  return data_error("missing field `" + std::string(name) + "`");
}

bool Reader::duplicate_field(std::string_view name) {
  return data_error("duplicate field `" + std::string(name) + "`");
}

// With no names the message says no fields, with a single name it gives just that one, and from
// two upwards it lists them after one of.
bool Reader::unknown_field(std::string_view name, const std::string_view* expected, size_t count) {
  std::string text = "unknown field `" + std::string(name) + "`, expected ";
  if (count == 0) text += "no fields";
  if (count > 1) text += "one of ";
  for (size_t i = 0; i < count; ++i) text += (i ? ", `" : "`") + std::string(expected[i]) + "`";
  return data_error(text);
}

bool Reader::invalid_value(const std::string& unexpected, std::string_view expected) {
  return data_error("invalid value: " + unexpected + ", expected " + std::string(expected));
}

// Returns false on each path. A scalar is consumed so that the message can describe it and its
// position falls behind it, and a malformed scalar is reported as a syntax error instead. An
// opening bracket is left unread, so for a list or object the position stays in front of it.
bool Reader::peek_invalid_type(std::string_view expected) {
  int peek = parse_whitespace();
  switch (peek) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      return invalid_type("null", expected);
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      return invalid_type("boolean `true`", expected);
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      return invalid_type("boolean `false`", expected);
    case '-': {
      eat();
      Number n;
      if (!parse_integer(false, n)) return false;
      return invalid_type(describe_number(n), expected);
    }
    case '"': {
      eat();
      std::string s;
      if (!parse_str(s)) return false;
      return invalid_type(describe_string(s), expected);
    }
    case '[': return invalid_type("sequence", expected);
    case '{': return invalid_type("map", expected);
    default:
      if (is_digit(peek)) {
        Number n;
        if (!parse_integer(true, n)) return false;
        return invalid_type(describe_number(n), expected);
      }
      return peek_error(kExpectedValue);
  }
}

bool Reader::read_string(std::string& out) {
  int peek = parse_whitespace();
  if (peek == -1) return peek_error(kEofValue);
  if (peek == '"') {
    eat();
    return parse_str(out);
  }
  peek_invalid_type("a string");
  // The type error has no position until now; a syntax error found while reading the wrong value
  // keeps its own.
  fix_position();
  return false;
}

bool Reader::read_number(Number& n, std::string_view expected) {
  int peek = parse_whitespace();
  if (peek == -1) return peek_error(kEofValue);
  if (peek == '-') {
    eat();
    return parse_integer(false, n);
  }
  if (is_digit(peek)) return parse_integer(true, n);
  peek_invalid_type(expected);
  fix_position();
  return false;
}

// An integer of the wrong sign or size is an invalid value, but a float is an invalid type: for a
// u8, 300 and -1 give the first and 1.0 gives the second.
bool Reader::number_out_of_range(const Number& n, std::string_view expected) {
  if (n.kind == Number::Kind::Float) {
    invalid_type(describe_number(n), expected);
  } else {
    invalid_value(describe_number(n), expected);
  }
  fix_position();
  return false;
}

// max is the largest value of the target type, so the caller's narrowing cast loses nothing. On
// failure out is left unchanged.
bool Reader::read_unsigned(uint64_t& out, uint64_t max, std::string_view expected) {
  Number n;
  if (!read_number(n, expected)) return false;
  if (n.kind != Number::Kind::Unsigned || n.u > max) return number_out_of_range(n, expected);
  out = n.u;
  return true;
}

bool Reader::read_signed(int64_t& out, std::string_view expected) {
  Number n;
  if (!read_number(n, expected)) return false;
  if (n.kind == Number::Kind::Signed) {
    out = n.i;
    return true;
  }
  // Numbers from zero up arrive as Unsigned, so the upper bound is tested before the cast:
  // 9223372036854775807 passes and 9223372036854775808 is refused.
  if (n.kind != Number::Kind::Unsigned || n.u > static_cast<uint64_t>(INT64_MAX))
    return number_out_of_range(n, expected);
  out = static_cast<int64_t>(n.u);
  return true;
}

bool Reader::read_bool(bool& out) {
  int peek = parse_whitespace();
  if (peek == -1) return peek_error(kEofValue);
  if (peek == 't') {
    eat();
    // Assigned before the rest of the word is checked, so out counts only when the call returns
    // true.
    out = true;
    return parse_ident("rue");
  }
  if (peek == 'f') {
    eat();
    out = false;
    return parse_ident("alse");
  }
  peek_invalid_type("a boolean");
  fix_position();
  return false;
}

// Returns the position of the string in names, which the enum codec casts to the enumeration, so
// names must be listed by value from 0. A value that is not a string fails as a syntax error, not
// as a wrong type.
bool Reader::read_variant(const std::string_view* names, size_t count, size_t& index) {
  int peek = parse_whitespace();
  if (peek == -1) return peek_error(kEofValue);
  if (peek != '"') return peek_error(kExpectedValue);
  eat();
  std::string name;
  if (!parse_str(name)) return false;
  for (size_t i = 0; i < count; ++i) {
    if (names[i] == name) {
      index = i;
      return true;
    }
  }
  // "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`".
  std::string expected;
  for (size_t i = 0; i < count; ++i) {
    if (i) expected += count == 2 ? " or " : ", ";
    expected += "`" + std::string(names[i]) + "`";
  }
  if (count > 2) expected = "one of " + expected;
  data_error("unknown variant `" + name + "`, expected " + expected);
  // The whole string is consumed by now, so the position falls just after its closing quote.
  fix_position();
  return false;
}

}  // namespace kestrum::json
