// White space trimming by the Unicode White_Space property, and its behaviour on text
// that is not UTF-8 (which arrives from outside: host names, paths).
#include <gtest/gtest.h>

#include <string>

#include "codec/unicode.hpp"

namespace kestrum::codec {
namespace {

TEST(Unicode, TrimWhiteSpace) {
  struct Case {
    std::string text, trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r a \r\n", "a"},
      {"\u00a0\u2028x\u3000", "x"},
      {"\u0085y\u200a", "y"},
      {"\u200bz", "\u200bz"},  // zero-width space is not White_Space
      {" \xc9", "\xc9"},       // a cut two-byte sequence: kept, never read past
      {"\xe2\x80", "\xe2\x80"},
      {" \xff \t", "\xff"},
      {"\xc2\xa0\xff", "\xc2\xa0\xff"},  // not UTF-8: only ASCII white space counts
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
  EXPECT_TRUE(is_blank(" \u3000 "));
  EXPECT_FALSE(is_blank(" \xc9"));
}

}  // namespace
}  // namespace kestrum::codec
