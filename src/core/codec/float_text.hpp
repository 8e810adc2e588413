// Text forms of finite doubles, from their shortest round-tripping digits.
#pragma once

#include <string>

namespace kestrum::codec {

// Plain decimal notation, never an exponent, with ".0" when there is no fractional part:
// 100.0, 1.5, 0.0000001, 18446744073709552000.0. The form error messages show.
std::string float_display_text(double v);

// The JSON number form: plain decimal for moderate exponents (always with a fraction),
// otherwise an exponent: 100.0, 0.0001, 1e-7, 1.2345678901234568e20.
std::string float_json_text(double v);

}  // namespace kestrum::codec
