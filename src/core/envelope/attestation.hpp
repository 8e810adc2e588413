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

// A signing key given as the hex of an Ed25519 seed, decoded and expanded for the length
// of one operation; its secrets are wiped when it is dropped.
class SigningKey {
 public:
  // 64 hex digits in either case; context "decode signing key".
  static Result<SigningKey> decode(std::string_view signing_key_hex);

  // The lower-case hex of the public key.
  const std::string& key_id() const { return key_id_; }
  Attestation attest(std::string_view signer_id, std::string_view signed_at, std::span<const uint8_t> payload) const;
  // The bare Ed25519 signature of `message`, for formats that carry it themselves.
  crypto::Ed25519Signature sign(std::span<const uint8_t> message) const { return pair_->sign(message); }

 private:
  SigningKey(std::unique_ptr<crypto::Ed25519KeyPair> pair, std::string key_id)
      : pair_(std::move(pair)), key_id_(std::move(key_id)) {}
  std::unique_ptr<crypto::Ed25519KeyPair> pair_;
  std::string key_id_;
};

// Signs `payload` with the Ed25519 seed given as 64 hex digits (either case). Fails
// only on the key, with context "decode signing key" and "invalid signing key hex" or
// "signing key must be 32 bytes". `signer_id` and `signed_at` are copied unchecked.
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
