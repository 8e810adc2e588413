// White space trimming by the Unicode White_Space property, and its behaviour on text
// that is not UTF-8 (which arrives from outside: host names, paths).
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "codec/rfc3339.hpp"
#include "codec/unicode.hpp"
#include "codec/utf8.hpp"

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

// Moments named by RFC 3339 texts: offsets applied, fractions kept, leap seconds counted
// as the last second of their minute, and the rest refused.
TEST(Rfc3339, InstantsAreComparedAsMoments) {
  using kestrum::codec::Instant;
  using kestrum::codec::rfc3339_instant;
  EXPECT_EQ(rfc3339_instant("1970-01-01T00:00:00Z"), (Instant{0, 0}));
  EXPECT_EQ(rfc3339_instant("2026-12-13T10:00:00Z"), rfc3339_instant("2026-12-13T11:30:00+01:30"));
  EXPECT_EQ(rfc3339_instant("2026-12-13T10:00:00Z"), rfc3339_instant("2026-12-13T05:00:00-05:00"));
  EXPECT_EQ(rfc3339_instant("2000-02-29T00:00:00.5Z"), (Instant{951782400, 500000000}));
  EXPECT_LT(*rfc3339_instant("2026-12-13T10:00:00.123456789Z"), *rfc3339_instant("2026-12-13T10:00:00.1234568Z"));
  EXPECT_EQ(rfc3339_instant("2016-12-31T23:59:60Z"), rfc3339_instant("2016-12-31T23:59:59Z"));
  EXPECT_LT(*rfc3339_instant("1969-12-31T23:59:59Z"), (Instant{0, 0}));
  for (const char* bad : {"2026-02-29T00:00:00Z", "2026-12-13 10:00Z", "2026-12-13T10:00:00", "2026-12-13T24:00:00Z",
                          "2026-12-13T10:00:00+24:00", "2026-12-13T10:00:00.Z", ""})
    EXPECT_FALSE(rfc3339_instant(bad)) << bad;
}

// Control characters (C0, DEL, C1) and the one ASCII character asked for, in ASCII text
// and in text with characters beyond it, found as decoding each code point finds them.
TEST(Unicode, ControlCharactersOrOneMore) {
  using kestrum::codec::has_control_or;
  using kestrum::codec::next_code_point;
  struct Case {
    std::string text;
    bool found;
  };
  const Case cases[] = {
      {"", false}, {"a/b.bin", false}, {"a|b", true}, {"a\tb", true}, {std::string("a\0b", 3), true},
      {"a\x7f", true}, {"\x1f", true}, {" ~", false}, {"caf\xc3\xa9", false}, {"caf\xc3\xa9|", true},
      {"\xc2\x85", true}, {"\xc2\x9f", true}, {"\xc2\xa0", false}, {"\xe2\x80\xa8", false},
      {"\xf0\x9f\x98\x80 x", false}, {"\xc3\xa9\x01", true}, {std::string(64, 'a') + "|", true},
      // Past the first sixteen bytes, and within them with more after.
      {"\x01" + std::string(20, 'a'), true}, {"\xc2\x85" + std::string(20, 'a'), true},
      {std::string(20, 'a') + "\xc3\xa9" + std::string(20, 'b'), false}, {std::string(17, 'a') + "\x7f", true},
      {std::string(31, 'a') + "|" + std::string(16, 'a'), true}, {std::string(48, '~'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_control_or(c.text, '|'), c.found) << c.text;
    bool decoded = false;
    for (size_t i = 0; i < c.text.size();) {
      const uint32_t cp = next_code_point(c.text, i);
      decoded = decoded || cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == '|';
    }
    EXPECT_EQ(decoded, c.found) << c.text;
  }
}

// The text of a moment in whole seconds is what gmtime_r and strftime give, across the
// calendar's turns (leap days, centuries, the epoch, the years' bounds), and names the
// moment it came from.
TEST(Rfc3339, SecondsTextsAreTheCalendarsOwn) {
  using kestrum::codec::Instant;
  using kestrum::codec::rfc3339_instant;
  using kestrum::codec::utc_seconds_text;
  std::vector<int64_t> moments = {0, -1, 1, 86399, 86400, 951782399, 951782400, 951868800, 4107542400,
                                  -2203891200, -30610224000, 253402300799, 1798675200, 1798761599};
  std::mt19937_64 random(3);
  std::uniform_int_distribution<int64_t> any(-30610224000, 253402300799);
  for (int i = 0; i < 20000; ++i) moments.push_back(any(random));
  for (int64_t seconds : moments) {
    const time_t t = seconds;
    struct tm tm;
    char expected[64];
    ASSERT_TRUE(gmtime_r(&t, &tm));
    ASSERT_GT(std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%SZ", &tm), 0u);
    auto text = utc_seconds_text(seconds);
    ASSERT_TRUE(text) << seconds;
    EXPECT_EQ(*text, expected) << seconds;
    EXPECT_EQ(rfc3339_instant(*text), (Instant{seconds, 0})) << seconds;
  }
  for (int64_t outside : {int64_t{-30610224001}, int64_t{253402300800}, INT64_MIN, INT64_MAX})
    EXPECT_FALSE(utc_seconds_text(outside)) << outside;
}
