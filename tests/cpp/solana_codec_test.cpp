// Base58, base64, Solana's short-vector lengths, memo messages and host classification.
#include <gtest/gtest.h>

#include "proof_log/public_rpc_proof_log.hpp"
#include "proof_log/solana/transaction.hpp"
#include "codec/base58.hpp"
#include "codec/base64.hpp"

namespace kestrum {
namespace {

// Checks the text and byte encodings used for Solana memo transactions against fixed values:
// base58 and base64 in both directions, the variable-length integers, and the layout of a whole
// memo message. The cases favour the edges of each format, such as leading zeros, padding and the
// values where a length grows by a byte.
std::vector<uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Base58, KnownValuesRoundTrip) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* text;
  };
  // Each leading zero byte becomes one character 1, and the rest is written as a number in which 1
  // is the digit 2; hence 0, 0, 1 gives 112.
  const Case cases[] = {
      {{}, ""},
      {{0}, "1"},
      {{0, 0, 1}, "112"},
      {bytes_of("hello world"), "StV1DL6CwTryKyV"},
      {std::vector<uint8_t>(32, 0), "11111111111111111111111111111111"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codec::base58_encode(c.bytes), c.text);
    auto back = codec::base58_decode(c.text, 64);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.bytes);
  }
  auto memo = proof_log::decode_pubkey(proof_log::kMemoProgramId, "memo program id");
  ASSERT_TRUE(memo.has_value());
  EXPECT_EQ(codec::base58_encode(*memo), proof_log::kMemoProgramId);
}

TEST(Base58, DecodeErrors) {
  EXPECT_EQ(codec::base58_decode("ab0c", 32).error(), "provided string contained invalid character '0' at byte 2");
  EXPECT_EQ(codec::base58_decode("abé", 32).error(),
            "provided string contained non-ascii character starting at byte 2");
  // 45 digits of the highest value need about 264 bits, more than 32 bytes can hold.
  EXPECT_EQ(codec::base58_decode(std::string(45, 'z'), 32).error(),
            "buffer provided to decode base58 encoded string into was too small");
  // Leading zeros take room as well: 33 characters 1 stand for 33 zero bytes.
  EXPECT_EQ(codec::base58_decode(std::string(33, '1'), 32).error(),
            "buffer provided to decode base58 encoded string into was too small");
  // Valid base58, but three digits give at most three bytes, so it is the length that is refused.
  EXPECT_EQ(proof_log::decode_pubkey("abc", "recent blockhash").error().display(),
            "public rpc proof log adaptor: recent blockhash must decode to 32 bytes");
}

TEST(Base64, PaddedStandardAlphabet) {
  EXPECT_EQ(codec::base64_encode(bytes_of("")), "");
  EXPECT_EQ(codec::base64_encode(bytes_of("f")), "Zg==");
  EXPECT_EQ(codec::base64_encode(bytes_of("fo")), "Zm8=");
  EXPECT_EQ(codec::base64_encode(bytes_of("foo")), "Zm9v");
  EXPECT_EQ(codec::base64_encode(std::vector<uint8_t>{0xfb, 0xff}), "+/8=");
}

TEST(Base64, DecodingIsTheExactInverse) {
  std::vector<uint8_t> bytes;
  // n is also the current length, so lengths 0 to 39 pass through each of the three padding cases
  // many times.
  for (int n = 0; n < 40; ++n) {
    auto decoded = codec::base64_decode(codec::base64_encode(bytes));
    ASSERT_TRUE(decoded) << n;
    EXPECT_EQ(*decoded, bytes);
    bytes.push_back(static_cast<uint8_t>(n * 37 + 11));
  }
  // One text for each byte string: anything else is refused.
  for (const char* text : {"Zg=", "Zg", "Z===", "Zh==", "Zm9=", "Zm8=Zm8=", "Zm 9", "Zm9v\n", "Zm-_", "=Zm9"}) {
    // Zh== would give the same byte as Zg== if the unused low bits of the second character were
    // ignored; they must be zero.
    EXPECT_FALSE(codec::base64_decode(text)) << text;
  }
}

TEST(MemoMessage, CompactLengthsAndLayout) {
  struct Case {
    uint16_t value;
    std::vector<uint8_t> encoded;
  };
  // Seven bits go into each byte, lowest first, with the top bit set when more follow: 300 is 2 *
  // 128 + 44, giving 0x2c with the top bit, 0xac, and then 2.
  const Case cases[] = {{0, {0}}, {127, {0x7f}}, {128, {0x80, 0x01}}, {300, {0xac, 0x02}}, {16384, {0x80, 0x80, 0x01}}};
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    proof_log::append_compact_u16(out, c.value);
    EXPECT_EQ(out, c.encoded) << c.value;
  }
  std::string memo(300, 'm');
  auto message = proof_log::memo_transaction_message({}, {}, {}, memo);
  // Header 3, key count 1, two keys 64 and blockhash 32 make 100; instruction count, program index
  // and an empty account list add 3. The memo length then takes two bytes because 300 is above
  // 127.
  EXPECT_EQ(message.size(), 103u + 2 + 300);
  EXPECT_EQ(message[103], 0xac);
  EXPECT_EQ(message[104], 0x02);
  EXPECT_EQ((std::vector<uint8_t>(message.begin(), message.begin() + 4)), (std::vector<uint8_t>{1, 0, 1, 2}));
}

}  // namespace
}  // namespace kestrum
