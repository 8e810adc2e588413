// Display texts of core errors and the hex codec's messages.
#include <gtest/gtest.h>

#include "codec/hex.hpp"
#include "error.hpp"

namespace kestrum {
namespace {

TEST(KestrumError, DisplayIsContextColonMessage) {
  EXPECT_EQ(KestrumError::validation("validate content descriptor", "media_type must not be empty").display(),
            "validate content descriptor: media_type must not be empty");
  // Colons inside the message are kept as they are; only the first one here separates context from
  // message.
  EXPECT_EQ(KestrumError::serialization("parse x", "invalid json: a: b at line 1 column 0").display(),
            "parse x: invalid json: a: b at line 1 column 0");
  // Listed messages are joined with a semicolon and a space, in the order given.
  EXPECT_EQ(KestrumError::validation_list("validate capture envelope", {"a must not be empty", "b: c"}).display(),
            "validate capture envelope: a must not be empty; b: c");
  // One listed message displays exactly like a single validation message.
  EXPECT_EQ(KestrumError::validation_list("ctx", {"m"}).display(), KestrumError::validation("ctx", "m").display());
}

TEST(Hex, ParseHash32) {
  const std::string lower(64, 'a');
  const std::string upper(64, 'A');
  ASSERT_TRUE(codec::parse_hash32_hex(lower).has_value());
  EXPECT_EQ(*codec::parse_hash32_hex(lower), *codec::parse_hash32_hex(upper));

  struct Case {
    std::string text;
    const char* display;
  };
  // Digits are judged before the length: 63 digits fail as odd, and the two-byte "a\n" is refused
  // for its character, not its size. Only text that decodes reaches the 32-byte check, as 62
  // digits (31 bytes), 66 (33 bytes) and the empty string do. Positions count bytes from 0. In the
  // last case byte 0xC3 is shown as the character U+00C3, itself written in UTF-8 as C3 83.
  const Case cases[] = {
      {std::string(63, 'a'), "parse hash hex: invalid hex hash: Odd number of digits"},
      {std::string(62, 'a'), "parse hash hex: hash must be exactly 32 bytes (64 hex chars)"},
      {std::string(66, 'a'), "parse hash hex: hash must be exactly 32 bytes (64 hex chars)"},
      {"", "parse hash hex: hash must be exactly 32 bytes (64 hex chars)"},
      {"0x" + std::string(62, 'a'), "parse hash hex: invalid hex hash: Invalid character 'x' at position 1"},
      {std::string(63, 'a') + "g", "parse hash hex: invalid hex hash: Invalid character 'g' at position 63"},
      {"a\n", "parse hash hex: invalid hex hash: Invalid character '\\n' at position 1"},
      {"a'", "parse hash hex: invalid hex hash: Invalid character '\\'' at position 1"},
      {"\xc3\xa9", "parse hash hex: invalid hex hash: Invalid character '\xc3\x83' at position 0"},
  };
  for (const auto& c : cases) {
    auto r = codec::parse_hash32_hex(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
    EXPECT_EQ(r.error().display(), c.display);
  }
}

// Every byte value in every place of a hash's hex: the 22 digits of either case decode to
// their value, every other byte is refused, wherever it stands.
TEST(Hex, EveryByteInEveryPlace) {
  // The counter is an int because an 8-bit one could never reach 256 and the loop would not end.
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const int value = byte >= '0' && byte <= '9'   ? byte - '0'
                      : byte >= 'a' && byte <= 'f' ? byte - 'a' + 10
                      : byte >= 'A' && byte <= 'F' ? byte - 'A' + 10
                                                   : -1;
    // Positions 0 and 1 are the two halves of the first byte, 32 is the high half of byte 16, and
    // 63 is the low half of the last byte.
    for (size_t at : {size_t{0}, size_t{1}, size_t{32}, size_t{63}}) {
      std::string text(64, '0');
      text[at] = c;
      auto parsed = codec::parse_hash32_hex(text);
      ASSERT_EQ(parsed.has_value(), value >= 0) << byte << " at " << at;
      if (value < 0) continue;
      Hash32 expected{};
      // Even positions hold the high four bits. For 'a' at 32, expected[16] is 10 << 4, or 0xA0;
      // at 63, expected[31] is 0x0A.
      expected[at / 2] = static_cast<uint8_t>(at % 2 ? value : value << 4);
      EXPECT_EQ(*parsed, expected) << byte << " at " << at;
    }
  }
}

// Each byte gives two digits, so 0x00 keeps its leading zero.
TEST(Hex, EncodeIsLowerCase) {
  const uint8_t bytes[] = {0x00, 0xAB, 0xff, 0x10};
  EXPECT_EQ(codec::hex_encode(bytes), "00abff10");
}

}  // namespace
}  // namespace kestrum
