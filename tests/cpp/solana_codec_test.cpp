// Base58, base64, Solana's short-vector lengths, memo messages and host classification.
#include <gtest/gtest.h>

#include "adaptors/public_rpc_proof_log.hpp"
#include "codec/base58.hpp"
#include "codec/base64.hpp"
#include "net/url_policy.hpp"

namespace kestrum {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Base58, KnownValuesRoundTrip) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* text;
  };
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
  auto memo = adaptors::decode_pubkey(adaptors::kMemoProgramId, "memo program id");
  ASSERT_TRUE(memo.has_value());
  EXPECT_EQ(codec::base58_encode(*memo), adaptors::kMemoProgramId);
}

TEST(Base58, DecodeErrors) {
  EXPECT_EQ(codec::base58_decode("ab0c", 32).error(), "provided string contained invalid character '0' at byte 2");
  EXPECT_EQ(codec::base58_decode("abé", 32).error(),
            "provided string contained non-ascii character starting at byte 2");
  EXPECT_EQ(codec::base58_decode(std::string(45, 'z'), 32).error(),
            "buffer provided to decode base58 encoded string into was too small");
  EXPECT_EQ(codec::base58_decode(std::string(33, '1'), 32).error(),
            "buffer provided to decode base58 encoded string into was too small");
  EXPECT_EQ(adaptors::decode_pubkey("abc", "recent blockhash").error().display(),
            "public rpc proof log adaptor: recent blockhash must decode to 32 bytes");
}

TEST(Base64, PaddedStandardAlphabet) {
  EXPECT_EQ(codec::base64_encode(bytes_of("")), "");
  EXPECT_EQ(codec::base64_encode(bytes_of("f")), "Zg==");
  EXPECT_EQ(codec::base64_encode(bytes_of("fo")), "Zm8=");
  EXPECT_EQ(codec::base64_encode(bytes_of("foo")), "Zm9v");
  EXPECT_EQ(codec::base64_encode(std::vector<uint8_t>{0xfb, 0xff}), "+/8=");
}

TEST(MemoMessage, CompactLengthsAndLayout) {
  struct Case {
    uint16_t value;
    std::vector<uint8_t> encoded;
  };
  const Case cases[] = {{0, {0}}, {127, {0x7f}}, {128, {0x80, 0x01}}, {300, {0xac, 0x02}}, {16384, {0x80, 0x80, 0x01}}};
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    adaptors::append_compact_u16(out, c.value);
    EXPECT_EQ(out, c.encoded) << c.value;
  }
  std::string memo(300, 'm');
  auto message = adaptors::memo_transaction_message({}, {}, {}, memo);
  EXPECT_EQ(message.size(), 103u + 2 + 300);
  EXPECT_EQ(message[103], 0xac);
  EXPECT_EQ(message[104], 0x02);
  EXPECT_EQ((std::vector<uint8_t>(message.begin(), message.begin() + 4)), (std::vector<uint8_t>{1, 0, 1, 2}));
}

TEST(UrlPolicy, HostClassification) {
  struct Case {
    const char* host;
    bool internal;
  };
  const Case cases[] = {
      {"localhost", true},
      {" LocalHost ", true},
      {"a.localhost", true},
      {"localhost.example", false},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"169.254.1.1", true},
      {"224.0.0.1", true},
      {"239.9.9.9", true},
      {"240.0.0.1", false},
      {"0.0.0.0", true},
      {"8.8.8.8", false},
      {"::1", true},
      {"::", true},
      {"ff02::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"fc00::1", true},
      {"fd00::1", true},
      {"2001:db8::1", false},
      {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(net::is_internal_rpc_host(c.host), c.internal) << c.host;
  EXPECT_TRUE(net::is_loopback_host("LOCALHOST"));
  EXPECT_FALSE(net::is_loopback_host("127.0.0.2"));
}

TEST(UrlPolicy, ParsedUrls) {
  auto u = net::parse_url("HTTP://User:pw@LocalHost:8899/Path");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->host, "localhost");
  EXPECT_TRUE(u->has_user && u->has_password);
  EXPECT_EQ(net::parse_url("http://[::1]:80/")->host, "::1");
  EXPECT_EQ(net::parse_url("http://2130706433/")->host, "127.0.0.1");
  EXPECT_EQ(net::parse_url("https://:pw@h/")->has_user, false);
  EXPECT_FALSE(net::parse_url("not a url").has_value());
}

}  // namespace
}  // namespace kestrum
