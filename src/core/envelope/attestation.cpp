#include "envelope/attestation.hpp"

#include <sodium.h>

#include <algorithm>

#include "codec/hex.hpp"
#include "crypto/ed25519.hpp"

namespace kestrum::envelope {

namespace {

constexpr std::string_view kDecodeContext = "decode signing key";

// The seed is wiped when dropped.
struct Seed {
  crypto::Ed25519Seed bytes{};
  ~Seed() { sodium_memzero(bytes.data(), bytes.size()); }
};

Result<void> decode_signing_key(std::string_view hex, Seed& seed) {
  auto decoded = codec::hex_decode(hex);
  if (!decoded) return fail(KestrumError::validation(kDecodeContext, "invalid signing key hex"));
  bool right_size = decoded->size() == seed.bytes.size();
  if (right_size) std::copy(decoded->begin(), decoded->end(), seed.bytes.begin());
  sodium_memzero(decoded->data(), decoded->size());
  if (!right_size) return fail(KestrumError::validation(kDecodeContext, "signing key must be 32 bytes"));
  return {};
}

}  // namespace

Result<SigningKey> SigningKey::decode(std::string_view signing_key_hex) {
  Seed seed;
  if (auto decoded = decode_signing_key(signing_key_hex, seed); !decoded) return fail(std::move(decoded.error()));
  auto pair = std::make_unique<crypto::Ed25519KeyPair>(seed.bytes);
  std::string key_id = codec::hex_encode(pair->public_key());
  return SigningKey(std::move(pair), std::move(key_id));
}

Attestation SigningKey::attest(std::string_view signer_id, std::string_view signed_at,
                               std::span<const uint8_t> payload) const {
  return Attestation{
      .signer_id = std::string(signer_id),
      .key_id = key_id_,
      .signature = codec::hex_encode(pair_->sign(payload)),
      .signed_at = std::string(signed_at),
  };
}

Result<Attestation> make_attestation(std::string_view signer_id, std::string_view signing_key_hex,
                                     std::string_view signed_at, std::span<const uint8_t> payload) {
  auto key = SigningKey::decode(signing_key_hex);
  if (!key) return fail(std::move(key.error()));
  return key->attest(signer_id, signed_at, payload);
}

Result<std::string> key_id_from_signing_key_hex(std::string_view signing_key_hex) {
  auto key = SigningKey::decode(signing_key_hex);
  if (!key) return fail(std::move(key.error()));
  return key->key_id();
}

bool verify_attestation(const Attestation& attestation, std::span<const uint8_t> payload) {
  auto public_key = codec::hex_decode_exact<32>(attestation.key_id);
  auto signature = codec::hex_decode_exact<64>(attestation.signature);
  if (!public_key || !signature) return false;
  return crypto::ed25519_verify(*public_key, payload, *signature);
}

}  // namespace kestrum::envelope
