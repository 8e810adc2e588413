// DSSE envelopes and in-toto statements: the pre-authentication encoding against the
// shared vectors, signing and verification (and what tampering does to it), the base64
// forms envelopes may use, and statements written with sorted keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/base64.hpp"
#include "envelope/attestation.hpp"
#include "json/value.hpp"
#include "release/statement.hpp"
#include "statement/dsse.hpp"
#include "statement/intoto.hpp"
#include "vectors.hpp"

namespace kestrum::statement {
namespace {

struct PaeCase {
  std::string payload_type;
  std::string body;
  std::string pae;
  static constexpr std::string_view json_name = "PaeCase";
  static constexpr auto json_fields() {
    return std::tuple{json::field("payload_type", &PaeCase::payload_type), json::field("body", &PaeCase::body),
                      json::field("pae", &PaeCase::pae)};
  }
};

struct DsseVectors {
  std::vector<PaeCase> pae;
  static constexpr std::string_view json_name = "DsseVectors";
  static constexpr auto json_fields() { return std::tuple{json::field("pae", &DsseVectors::pae)}; }
};

const std::string kSeed(64, '1');
const std::string kOtherSeed(64, '2');

std::string key_id(const std::string& seed) {
  return *envelope::key_id_from_signing_key_hex(seed);
}

TEST(Dsse, PreAuthenticationEncodingMatchesTheVectors) {
  auto vectors = json::parse<DsseVectors>(read_vector_file("dsse.json"));
  ASSERT_TRUE(vectors.has_value()) << vectors.error();
  ASSERT_FALSE(vectors->pae.empty());
  for (const auto& c : vectors->pae) EXPECT_EQ(pae(c.payload_type, c.body), c.pae);
}

TEST(Dsse, SignedEnvelopesVerifyUnderTheirKeyOnly) {
  auto envelope = sign_envelope(kInTotoPayloadType, R"({"a":1})", kSeed);
  ASSERT_TRUE(envelope.has_value()) << envelope.error().display();
  ASSERT_EQ(envelope->signatures.size(), 1u);
  EXPECT_EQ(envelope->signatures[0].keyid, key_id(kSeed));
  EXPECT_EQ(envelope->payload, "eyJhIjoxfQ==");

  const std::vector<std::string> trusted{key_id(kSeed)};
  auto verified = verify_envelope(*envelope, trusted);
  ASSERT_TRUE(verified.has_value()) << verified.error().display();
  EXPECT_EQ(verified->body, R"({"a":1})");
  EXPECT_EQ(verified->key_id, key_id(kSeed));
  EXPECT_EQ(verified->payload_type, kInTotoPayloadType);
  const std::vector<std::string> other{key_id(kOtherSeed)};
  EXPECT_FALSE(verify_envelope(*envelope, other).has_value());

  // The keyid is a hint: a wrong or missing one changes nothing; a second, foreign
  // signature does not stop the good one from counting.
  auto hinted = *envelope;
  hinted.signatures[0].keyid = key_id(kOtherSeed);
  EXPECT_TRUE(verify_envelope(hinted, trusted).has_value());
  hinted.signatures[0].keyid.reset();
  EXPECT_TRUE(verify_envelope(hinted, trusted).has_value());
  auto foreign = sign_envelope(kInTotoPayloadType, R"({"a":1})", kOtherSeed);
  auto both = *envelope;
  both.signatures.insert(both.signatures.begin(), foreign->signatures[0]);
  EXPECT_TRUE(verify_envelope(both, trusted).has_value());
}

TEST(Dsse, TamperingIsRefused) {
  const auto good = *sign_envelope(kInTotoPayloadType, R"({"a":1})", kSeed);
  const std::vector<std::string> trusted{key_id(kSeed)};
  struct Case {
    std::string what;
    DsseEnvelope envelope;
  };
  std::vector<Case> cases;
  auto with = [&](std::string what, auto change) {
    DsseEnvelope e = good;
    change(e);
    cases.push_back({std::move(what), std::move(e)});
  };
  with("another payload", [](DsseEnvelope& e) { e.payload = "eyJhIjoyfQ=="; });
  with("another payload type", [](DsseEnvelope& e) { e.payloadType = "application/json"; });
  with("a flipped signature bit", [](DsseEnvelope& e) { e.signatures[0].sig[3] ^= 1; });
  with("a short signature", [](DsseEnvelope& e) { e.signatures[0].sig = "AAAA"; });
  with("a payload that is not base64", [](DsseEnvelope& e) { e.payload = "not base64!"; });
  with("no signature", [](DsseEnvelope& e) { e.signatures.clear(); });
  for (const auto& c : cases) {
    auto verified = verify_envelope(c.envelope, trusted);
    EXPECT_FALSE(verified.has_value()) << c.what;
    if (!verified) EXPECT_EQ(verified.error().kind(), ErrorKind::Validation) << c.what;
  }
}

// Verifiers must take the standard and the URL-safe alphabet, padded or not.
TEST(Base64Either, AcceptsTheFormsEnvelopesUse) {
  struct Case {
    std::string text;
    std::optional<std::vector<uint8_t>> bytes;
  };
  const std::vector<uint8_t> sample{0xfb, 0xff, 0xfe, 0x41};
  for (const auto& c : std::vector<Case>{
           {"+//+QQ==", sample},
           {"-__-QQ==", sample},
           {"-__-QQ", sample},
           {"+//+QQ", sample},
           {"", std::vector<uint8_t>{}},
           {"+_/-QQ==", std::nullopt},   // mixed alphabets
           {"+//+Q", std::nullopt},      // one character past a whole group
           {"+//+QR==", std::nullopt},   // bits set past the end
           {"+//+ QQ==", std::nullopt},  // white space
       }) {
    auto decoded = codec::base64_decode_either(c.text);
    EXPECT_EQ(decoded.has_value(), c.bytes.has_value()) << c.text;
    if (decoded && c.bytes) EXPECT_EQ(*decoded, *c.bytes) << c.text;
  }
}

// A statement is written with its keys in byte order at every level, no white space:
// what a generic JSON writer that sorts keys gives for the same value.
TEST(InTotoStatement, IsWrittenWithSortedKeys) {
  release::ReleaseStatement s;
  s._type = kStatementType;
  s.predicateType = release::kReleasePredicateType;
  s.subject = {{DigestSet{std::string(64, 'a'), std::string(64, 'b')}, "b/x.bin"},
               {DigestSet{std::string(64, 'c'), std::nullopt}, "a.bin"}};
  s.predicate = {std::string(64, '1'), std::string(64, '2'), "checkpoint://d/2/release", "d", "2",
                 "2026-01-01T00:00:00Z", ResourceDescriptor{DigestSet{std::string(64, '3'), std::nullopt}, "files.json"},
                 "checkpoint://d/1/release"};
  const std::string text = json::to_json(s);
  auto generic = json::parse<json::Value>(text);
  ASSERT_TRUE(generic.has_value());
  EXPECT_EQ(json::to_json(*generic), text);
  EXPECT_TRUE(text.starts_with(R"({"_type":"https://in-toto.io/Statement/v1","predicate":{"checkpointLogRoot":)"));

  s.predicate.previous_checkpoint_ref.reset();  // a first release names none
  EXPECT_EQ(json::to_json(s).find("previousCheckpointRef"), std::string::npos);
}

}  // namespace
}  // namespace kestrum::statement
