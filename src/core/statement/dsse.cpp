/*
 * Signs payloads into envelopes and verifies them, both over the same length-prefixed encoding of
 * type and body. Verification decodes the payload once, checks signatures over that copy and
 * returns the same copy, so callers should use the returned body and not decode the envelope
 * again.
 */
#include "statement/dsse.hpp"

#include "codec/base64.hpp"
#include "codec/hex.hpp"
#include "crypto/ed25519.hpp"
#include "envelope/attestation.hpp"
#include "hash32.hpp"

namespace kestrum::statement {

namespace {

constexpr std::string_view kVerifyContext = "verify dsse envelope";

}  // namespace

std::string pae(std::string_view payload_type, std::string_view body) {
  std::string out = "DSSEv1 ";
  // The 48 spare bytes cover two decimal lengths of up to 20 digits and three spaces.
  out.reserve(out.size() + payload_type.size() + body.size() + 48);
  // The lengths fix where type and body end, so bytes cannot move from one to the other under the
  // same signature. Type "a" with body "hi" gives "DSSEv1 1 a 2 hi".
  out += std::to_string(payload_type.size());
  out += ' ';
  out += payload_type;
  out += ' ';
  out += std::to_string(body.size());
  out += ' ';
  out += body;
  return out;
}

Result<DsseEnvelope> sign_envelope(std::string_view payload_type, std::string_view body,
                                   std::string_view signing_key_hex) {
  auto key = envelope::SigningKey::decode(signing_key_hex);
  if (!key) return fail(std::move(key.error()));
  const auto signature = key->sign(as_bytes(pae(payload_type, body)));
  if (!signature) return fail(std::move(signature.error()));
  return DsseEnvelope{codec::base64_encode(as_bytes(body)), std::string(payload_type),
                      {DsseSignature{key->key_id(), codec::base64_encode(*signature)}}};
}

Result<VerifiedPayload> verify_envelope(const DsseEnvelope& envelope, std::span<const std::string> key_ids) {
  auto body = codec::base64_decode_either(envelope.payload);
  if (!body) return fail(KestrumError::validation(kVerifyContext, "the payload is not base64: " + body.error()));
  if (envelope.signatures.empty()) return fail(KestrumError::validation(kVerifyContext, "the envelope is not signed"));
  std::string text(body->begin(), body->end());
  const std::string signed_bytes = pae(envelope.payloadType, text);
  bool malformed = false;
  for (const auto& signature : envelope.signatures) {
    auto sig = codec::base64_decode_either(signature.sig);
    // The size must be checked before the copy below, which writes into a fixed-size signature. A
    // malformed entry is passed over, so another signature can still verify; it only changes the
    // final message.
    if (!sig || sig->size() != 64) {
      malformed = true;
      continue;
    }
    crypto::Ed25519Signature bytes;
    std::copy(sig->begin(), sig->end(), bytes.begin());
    for (const auto& key_id : key_ids) {
      // A key id that is not 32 bytes of hex is skipped, and an empty key list ends in the failure
      // below. The id returned is the caller's own entry, not the envelope's hint.
      auto key = codec::hex_decode_exact<32>(key_id);
      if (key && crypto::ed25519_verify(*key, as_bytes(signed_bytes), bytes))
        return VerifiedPayload{envelope.payloadType, std::move(text), key_id};
    }
  }
  return fail(KestrumError::validation(
      kVerifyContext, malformed ? "no signature verifies under the trusted key (one is not a base64 Ed25519 signature)"
                                : "no signature verifies under the trusted key"));
}

}  // namespace kestrum::statement
