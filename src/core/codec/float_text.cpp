/*
 * Both writers split a double into sign, shortest digits and the place of the decimal point, then
 * lay the digits out around that point. They differ in when they give up plain notation:
 * float_display_text never does, float_json_text does for very large and very small values.
 */
#include "codec/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace kestrum::codec {

namespace {

// v = sign × 0.d1d2d3... × 10^point, with the shortest digits that read back to v.
struct ShortestDecimal {
  bool negative = false;
  std::string digits;
  // May be negative or exceed the digit count: 1.5 is "15" with point 1, 0.001 is "1" with point
  // -2.
  int point = 0;
};

// Expects a finite value, as the parsing relies on the 'e' of the scientific form.
ShortestDecimal shortest_decimal(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  ShortestDecimal out;
  if (sci.front() == '-') {
    out.negative = true;
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  for (char c : sci.substr(0, e))
    if (c != '.') out.digits += c;
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  // Scientific form keeps one digit before the point and this form none, hence the + 1: 1234.5
  // prints as "1.2345e+03" and gets point 4.
  out.point = std::atoi(std::string(sci.substr(e + 1)).c_str()) + 1;
  return out;
}

}  // namespace

std::string float_display_text(double v) {
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf");
  // Zero arrives as digit "0" with point 1 and so prints as "0.0", or "-0.0" when negative.
  ShortestDecimal d = shortest_decimal(v);
  std::string out = d.negative ? "-" : "";
  int length = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= length) {
    out += d.digits;
    out.append(static_cast<size_t>(d.point - length), '0');
    out += ".0";
  } else {
    out += d.digits.substr(0, static_cast<size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(d.point));
  }
  return out;
}

std::string float_json_text(double v) {
  ShortestDecimal d = shortest_decimal(v);
  std::string out = d.negative ? "-" : "";
  int length = static_cast<int>(d.digits.size());
  // 1e15 has point 16 and is written out in full; 1e16 has point 17 and becomes "1e16".
  if (d.point >= length && d.point <= 16) {
    out += d.digits;
    out.append(static_cast<size_t>(d.point - length), '0');
    out += ".0";
  } else if (d.point > 0 && d.point <= 16) {
    out += d.digits.substr(0, static_cast<size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(d.point));
  } else if (d.point > -5 && d.point <= 0) {
    // 0.00001 has point -4 and still lands here; 0.000001 has point -5 and becomes "1e-6".
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
  } else {
    out += d.digits[0];
    if (length > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += 'e';
    out += std::to_string(d.point - 1);
  }
  return out;
}

}  // namespace kestrum::codec
