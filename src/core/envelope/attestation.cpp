/*
 * Turns a key string into a signer, signs payloads with it into hex-encoded attestations, and
 * checks such attestations against a payload. One-piece and piecewise signing meet in a single
 * helper, so both yield records of the same form. Key and signer errors pass up unchanged, while
 * verification answers only true or false.
 */
#include "envelope/attestation.hpp"

#include "codec/hex.hpp"
#include "crypto/ed25519.hpp"

namespace kestrum::envelope {

Result<SigningKey> SigningKey::decode(std::string_view signing_key) {
  auto signer = keys::signer_for(signing_key);
  if (!signer) return fail(std::move(signer.error()));
  return SigningKey(std::move(*signer));
}

Result<crypto::Ed25519Signature> SigningKey::sign(std::span<const uint8_t> message) const {
  // Counted before the signer runs, so a failed attempt counts too.
  keys::count_signature();
  return signer_->sign(message);
}

Result<crypto::Ed25519Signature> SigningKey::sign_pieces(const keys::Signer::Feed& feed) const {
  keys::count_signature();
  return signer_->sign_pieces(feed);
}

namespace {

// Takes the signing Result whole, so a failed signature returns its error and no attestation is
// built.
Result<Attestation> attestation_of(Result<crypto::Ed25519Signature> signature, std::string_view signer_id,
                                   std::string key_id, std::string_view signed_at) {
  if (!signature) return fail(std::move(signature.error()));
  return Attestation{
      .signer_id = std::string(signer_id),
      .key_id = std::move(key_id),
      .signature = codec::hex_encode(*signature),
      .signed_at = std::string(signed_at),
  };
}

}  // namespace

Result<Attestation> SigningKey::attest_pieces(std::string_view signer_id, std::string_view signed_at,
                                              const keys::Signer::Feed& feed) const {
  // The key id is copied into a by-value parameter, so the helper's move leaves the signer's own
  // id intact.
  return attestation_of(sign_pieces(feed), signer_id, key_id(), signed_at);
}

Result<Attestation> SigningKey::attest(std::string_view signer_id, std::string_view signed_at,
                                       std::span<const uint8_t> payload) const {
  return attestation_of(sign(payload), signer_id, key_id(), signed_at);
}

Result<Attestation> make_attestation(std::string_view signer_id, std::string_view signing_key_hex,
                                     std::string_view signed_at, std::span<const uint8_t> payload) {
  // Decodes the key on each call; to sign several payloads, hold one SigningKey instead.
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
  // The sizes mean 64 and 128 hex digits, so a record whose signature is still empty returns false
  // before any Ed25519 work.
  auto public_key = codec::hex_decode_exact<32>(attestation.key_id);
  auto signature = codec::hex_decode_exact<64>(attestation.signature);
  if (!public_key || !signature) return false;
  return crypto::ed25519_verify(*public_key, payload, *signature);
}

}  // namespace kestrum::envelope
