// Attestations: one Ed25519 signature by one signer over one payload, with the signer's
// key id (the lower-case hex of the public key).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "crypto/ed25519.hpp"
#include "error.hpp"
#include "hash32.hpp"
#include "json/fields.hpp"
#include "keys/signer.hpp"

namespace kestrum::envelope {

struct Attestation {
  std::string signer_id;
  std::string key_id;
  std::string signature;
  std::string signed_at;

  static constexpr std::string_view json_name = "Attestation";
  static constexpr auto json_fields() {
    return std::tuple{json::field("signer_id", &Attestation::signer_id), json::field("key_id", &Attestation::key_id),
                      json::field("signature", &Attestation::signature),
                      json::field("signed_at", &Attestation::signed_at)};
  }
};

// The release key, whatever holds it (memory or a PKCS#11 token): what the envelopes,
// statements and hand-overs are signed with. Every signature goes through it, and is
// counted.
class SigningKey {
 public:
  // 64 hex digits in either case (a seed, wiped when the key is dropped), or a pkcs11:
  // URI of a token key; context "decode signing key" or "open token key".
  static Result<SigningKey> decode(std::string_view signing_key);

  // The lower-case hex of the public key.
  const std::string& key_id() const { return signer_->key_id(); }
  Result<Attestation> attest(std::string_view signer_id, std::string_view signed_at,
                             std::span<const uint8_t> payload) const;
  // The bare Ed25519 signature of `message`, for formats that carry it themselves.
  Result<crypto::Ed25519Signature> sign(std::span<const uint8_t> message) const;
  // The same for a message handed over in pieces (see keys::Signer::sign_pieces).
  Result<crypto::Ed25519Signature> sign_pieces(const keys::Signer::Feed& feed) const;
  Result<Attestation> attest_pieces(std::string_view signer_id, std::string_view signed_at,
                                    const keys::Signer::Feed& feed) const;

 private:
  explicit SigningKey(std::shared_ptr<const keys::Signer> signer) : signer_(std::move(signer)) {}
  std::shared_ptr<const keys::Signer> signer_;
};

// Signs `payload` with the signing key (as SigningKey::decode reads it). Fails only on
// the key: "decode signing key" with "invalid signing key hex" or "signing key must be
// 32 bytes", or a token's refusal. `signer_id` and `signed_at` are copied unchecked.
Result<Attestation> make_attestation(std::string_view signer_id, std::string_view signing_key_hex,
                                     std::string_view signed_at, std::span<const uint8_t> payload);

// The key id of a signing key: what make_attestation would put in `key_id`.
Result<std::string> key_id_from_signing_key_hex(std::string_view signing_key_hex);

// True only when the signature verifies over `payload` under the key named by
// `key_id`; every malformed input is simply false.
bool verify_attestation(const Attestation& attestation, std::span<const uint8_t> payload);

// The bytes that the attestations of a record sign: the canonical JSON of a copy of
// the record with every attestation's signature set to "".
template <class Signed>
std::string canonical_attestation_payload(const Signed& record) {
  // A record being signed has no signatures yet: its own text is the payload, with no
  // copy of what may be a list of a million files.
  bool unsigned_record = true;
  for (const auto& attestation : record.attestations) unsigned_record = unsigned_record && attestation.signature.empty();
  if (unsigned_record) return json::to_json(record);
  Signed copy = record;
  for (auto& attestation : copy.attestations) attestation.signature.clear();
  return json::to_json(copy);
}

}  // namespace kestrum::envelope
