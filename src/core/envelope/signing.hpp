// The signing sequence shared by every envelope: derive the key id and a seed
// attestation, build the envelope around the seed, sign its canonical attestation
// payload, and install the one final attestation.
#pragma once

#include <string>
#include <string_view>

#include "envelope/attestation.hpp"
#include "error.hpp"

namespace kestrum::envelope {

// An attestation with an empty signature and the fields the final one will have.
inline Attestation prepare_seed_attestation(std::string_view signer_id, const SigningKey& key,
                                            std::string_view signed_at) {
  return Attestation{std::string(signer_id), key.key_id(), "", std::string(signed_at)};
}

// The envelope's key id becomes the attestation's, and the attestation its only one.
template <class Envelope>
void apply_attestation(Envelope& envelope, Attestation attestation) {
  envelope.key_id = attestation.key_id;
  envelope.attestations = {std::move(attestation)};
}

// Builds and signs an envelope from `input` (whose key_id is replaced by the signer's):
// `build(input, seed)` makes the unsigned envelope. Fails only on the signing key (or the token holding it).
template <class Input, class Build>
auto build_signed_envelope(Input input, std::string_view signer_id, std::string_view signing_key_hex,
                           std::string_view signed_at, Build build) -> Result<decltype(build(input, Attestation{}))> {
  // The key is decoded and expanded once, and wiped when this call returns.
  auto key = SigningKey::decode(signing_key_hex);
  if (!key) return fail(std::move(key.error()));
  input.key_id = key->key_id();
  auto envelope = build(input, prepare_seed_attestation(signer_id, *key, signed_at));
  std::string payload = canonical_attestation_payload(envelope);
  auto attestation = key->attest(signer_id, signed_at, as_bytes(payload));
  if (!attestation) return fail(std::move(attestation.error()));
  apply_attestation(envelope, std::move(*attestation));
  return envelope;
}

}  // namespace kestrum::envelope
