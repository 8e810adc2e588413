// Ed25519 attestations: RFC 8032 vectors, key decoding, and verification that refuses
// every tampered or malformed input without an error.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sodium.h>

#include <memory>

#include "codec/hex.hpp"
#include "envelope/attestation.hpp"
#include "vectors.hpp"

namespace kestrum::envelope {
namespace {

// Checks how attestations are made, verified and turned into a payload, by comparing
// make_attestation with published vectors and with signatures computed straight through OpenSSL
// and libsodium. Vectors arrive as JSON, mapped onto structs by their json_fields lists, and their
// hex goes through unhex before use. Later tests start from one attestation that verifies and
// damage a copy of it, so a refusal can be traced to a single edit. The last test pins the exact
// JSON text that canonical_attestation_payload produces.
struct Ed25519Vector {
  std::string seed, public_key, message, signature;
  static constexpr std::string_view json_name = "Ed25519Vector";
  static constexpr auto json_fields() {
    return std::tuple{json::field("seed", &Ed25519Vector::seed), json::field("public_key", &Ed25519Vector::public_key),
                      json::field("message", &Ed25519Vector::message),
                      json::field("signature", &Ed25519Vector::signature)};
  }
};
struct Ed25519Vectors {
  std::vector<Ed25519Vector> vectors;
  static constexpr std::string_view json_name = "Ed25519Vectors";
  static constexpr auto json_fields() { return std::tuple{json::field("vectors", &Ed25519Vectors::vectors)}; }
};

// The decode result is dereferenced unchecked, so the text must be valid hex with an even number
// of digits.
std::vector<uint8_t> unhex(std::string_view text) {
  return *codec::hex_decode(text);
}

// Signs with OpenSSL, independently of the signing path under test.
std::string openssl_sign_hex(const std::vector<uint8_t>& seed, const std::vector<uint8_t>& message) {
  // OpenSSL's raw Ed25519 private key is the 32-byte seed itself, not the 64-byte secret key that
  // libsodium uses. The free functions act as deleters, so the key and the context are released on
  // return.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing and OpenSSL refuses a
  // separate digest for it. For the same reason the message goes through the one-shot
  // EVP_DigestSign instead of update calls.
  EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
  uint8_t sig[64];
  // Goes in as the capacity of sig and comes back as the number of bytes written, which sets the
  // span that is encoded.
  size_t len = sizeof sig;
  EVP_DigestSign(ctx.get(), sig, &len, message.data(), message.size());
  return codec::hex_encode(std::span<const uint8_t>(sig, len));
}

TEST(Attestation, MatchesRfc8032Vectors) {
  auto vectors = json::from_json<Ed25519Vectors>("read vectors", read_vector_file("ed25519.json"));
  ASSERT_TRUE(vectors.has_value()) << vectors.error().display();
  // With an empty list the loop below would check nothing and the test would still pass.
  ASSERT_FALSE(vectors->vectors.empty());
  for (const auto& v : vectors->vectors) {
    auto message = unhex(v.message);
    auto a = make_attestation("signer", v.seed, "2026-01-01T00:00:00Z", message);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->key_id, v.public_key);
    EXPECT_EQ(a->signature, v.signature);
    EXPECT_EQ(a->signer_id, "signer");
    EXPECT_EQ(a->signed_at, "2026-01-01T00:00:00Z");
    // The key id is the public key in hex, and deriving it from the seed alone must agree with the
    // one stored while signing.
    EXPECT_EQ(*key_id_from_signing_key_hex(v.seed), v.public_key);
    EXPECT_TRUE(verify_attestation(*a, message));
  }
}

TEST(Attestation, SignaturesEqualAnIndependentSigner) {
  std::vector<uint8_t> seed(32);
  for (int round = 0; round < 20; ++round) {
    // Gives each round its own seed; the cast keeps the value modulo 256, so round 2 and i = 31
    // give 62 + 217 = 279, stored as 23.
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(round * 31 + i * 7);
    // Lengths run from 0 in round 0 to 19 * 53 = 1007, so the empty message is covered too.
    std::vector<uint8_t> message(static_cast<size_t>(round * 53), static_cast<uint8_t>(round));
    auto a = make_attestation("s", codec::hex_encode(seed), "t", message);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->signature, openssl_sign_hex(seed, message));
  }
}

// Long messages are signed by another library than short ones: on both sides of the
// switch, the signature is libsodium's and OpenSSL's, byte for byte.
TEST(Attestation, LongMessagesSignAsEitherLibraryDoes) {
  std::vector<uint8_t> seed(32);
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 13 + 5);
  // sodium_init returns 0 the first time, 1 if the library was already initialised and -1 on
  // failure, so both 0 and 1 are accepted.
  ASSERT_GE(sodium_init(), 0);
  uint8_t public_key[32], secret_key[64];
  // libsodium expands the seed into a 64-byte secret key, the seed followed by the public key, and
  // signs with that form.
  crypto_sign_seed_keypair(public_key, secret_key, seed.data());
  // One byte below 64 KiB, exactly 64 KiB, one byte above, and 1048579 bytes, well past it.
  for (size_t size : {size_t{65535}, size_t{65536}, size_t{65537}, size_t{(1 << 20) + 3}}) {
    std::vector<uint8_t> message(size);
    for (size_t i = 0; i < size; ++i) message[i] = static_cast<uint8_t>(i * 7 + size);
    auto a = make_attestation("s", codec::hex_encode(seed), "t", message);
    ASSERT_TRUE(a.has_value());
    uint8_t sig[64];
    // The length output may be null because a detached Ed25519 signature has a fixed size of 64
    // bytes.
    crypto_sign_detached(sig, nullptr, message.data(), message.size(), secret_key);
    EXPECT_EQ(a->signature, codec::hex_encode(std::span<const uint8_t>(sig, 64))) << size;
    EXPECT_EQ(a->signature, openssl_sign_hex(seed, message)) << size;
    EXPECT_TRUE(verify_attestation(*a, message));
  }
}

TEST(Attestation, UpperCaseKeySignsLikeLowerCase) {
  std::string lower = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  std::string upper = "9D61B19DEFFD5A60BA844AF492EC2CC44449C5697B326919703BAC031CAE7F60";
  auto a = make_attestation("s", lower, "t", as_bytes("payload"));
  auto b = make_attestation("s", upper, "t", as_bytes("payload"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->signature, b->signature);
  // Equal key ids show that the id is built from the decoded key and does not carry over the case
  // of the input.
  EXPECT_EQ(a->key_id, b->key_id);
}

TEST(Attestation, KeyDecodingErrors) {
  struct Case {
    std::string key;
    const char* display;
  };
  // An odd digit count, a non-hex digit and a 0x prefix fail as hex. With 62 or 66 digits the text
  // decodes, to 31 or 33 bytes, and fails on length instead; so does the empty key, which decodes
  // to zero bytes.
  const Case cases[] = {
      {std::string(63, 'a'), "decode signing key: invalid signing key hex"},
      {std::string(63, 'a') + "g", "decode signing key: invalid signing key hex"},
      {"0x" + std::string(62, 'a'), "decode signing key: invalid signing key hex"},
      {std::string(62, 'a'), "decode signing key: signing key must be 32 bytes"},
      {std::string(66, 'a'), "decode signing key: signing key must be 32 bytes"},
      {"", "decode signing key: signing key must be 32 bytes"},
  };
  for (const auto& c : cases) {
    auto a = make_attestation("s", c.key, "t", {});
    ASSERT_FALSE(a.has_value()) << c.key;
    EXPECT_EQ(a.error().kind(), ErrorKind::Validation);
    EXPECT_EQ(a.error().display(), c.display);
    auto id = key_id_from_signing_key_hex(c.key);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().display(), c.display);
  }
}

TEST(Attestation, VerificationRefusesTamperingAndMalformedInput) {
  const std::string seed = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
  auto good = *make_attestation("s", seed, "t", as_bytes("payload"));
  // The untouched attestation has to verify first, or the refusals below would prove nothing.
  ASSERT_TRUE(verify_attestation(good, as_bytes("payload")));

  auto upper = good;
  for (char& c : upper.key_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_attestation(upper, as_bytes("payload")));

  EXPECT_FALSE(verify_attestation(good, as_bytes("payloaD")));
  EXPECT_FALSE(verify_attestation(good, as_bytes("")));
  auto other_key = good;
  // Sixty-four ones are a well-formed seed, so this key id is a real public key and the refusal
  // comes from the signature check, not from decoding.
  other_key.key_id = *key_id_from_signing_key_hex(std::string(64, '1'));
  EXPECT_FALSE(verify_attestation(other_key, as_bytes("payload")));

  // Each edit works on a fresh copy of good, so edits do not add up.
  auto mutate = [&](auto edit) {
    Attestation a = good;
    edit(a);
    return verify_attestation(a, as_bytes("payload"));
  };
  // Swaps one hex digit for a different one, so the signature keeps its form and only its value is
  // wrong.
  EXPECT_FALSE(mutate([](Attestation& a) { a.signature[10] = a.signature[10] == '0' ? '1' : '0'; }));
  EXPECT_FALSE(mutate([](Attestation& a) { a.signature.pop_back(); }));
  // 126 digits are valid hex but decode to 63 bytes; the neighbouring cases have 127 digits, an
  // odd count, and 130 digits, 65 bytes.
  EXPECT_FALSE(mutate([](Attestation& a) { a.signature = a.signature.substr(0, 126); }));
  EXPECT_FALSE(mutate([](Attestation& a) { a.signature += "00"; }));
  EXPECT_FALSE(mutate([](Attestation& a) { a.signature[0] = 'g'; }));
  EXPECT_FALSE(mutate([](Attestation& a) { a.signature.clear(); }));
  EXPECT_FALSE(mutate([](Attestation& a) { a.key_id = a.key_id.substr(0, 62); }));
  EXPECT_FALSE(mutate([](Attestation& a) { a.key_id[5] = 'z'; }));
  EXPECT_FALSE(mutate([](Attestation& a) { a.key_id.clear(); }));
  // Not a point on the curve.
  EXPECT_FALSE(mutate([](Attestation& a) { a.key_id = std::string(62, 'f') + "7f"; }));
}

// The payload of a record blanks every signature and keeps everything else.
struct SignedThing {
  std::string subject;
  std::vector<Attestation> attestations;
  static constexpr std::string_view json_name = "SignedThing";
  static constexpr auto json_fields() {
    // The order listed here is the order of the keys in the payload, which the expected string
    // below depends on.
    return std::tuple{json::field("subject", &SignedThing::subject),
                      json::field("attestations", &SignedThing::attestations)};
  }
};

TEST(Attestation, CanonicalPayloadBlanksOnlySignatures) {
  SignedThing thing{"x", {{"a", "k1", "sig1", "t1"}, {"b", "k2", "sig2", "t2"}}};
  std::string payload = canonical_attestation_payload(thing);
  // A blanked signature stays as a key with an empty string; it is not dropped.
  EXPECT_EQ(payload,
            R"({"subject":"x","attestations":[{"signer_id":"a","key_id":"k1","signature":"","signed_at":"t1"},)"
            R"({"signer_id":"b","key_id":"k2","signature":"","signed_at":"t2"}]})");
  EXPECT_EQ(thing.attestations[0].signature, "sig1");  // the record itself is unchanged
  auto resigned = thing;
  resigned.attestations[1].signature = "other";
  EXPECT_EQ(canonical_attestation_payload(resigned), payload);
  auto moved = thing;
  moved.attestations[0].signed_at = "t9";
  // The signing time is part of the payload, so changing it after signing would no longer match
  // what was signed.
  EXPECT_NE(canonical_attestation_payload(moved), payload);
}

}  // namespace
}  // namespace kestrum::envelope
