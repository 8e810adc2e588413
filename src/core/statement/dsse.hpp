// DSSE envelopes: a payload of a named type, signed over its pre-authentication
// encoding, so that a signature covers the type as well as the bytes and no payload is
// ever parsed before it verified. The payload that verified is handed on as the bytes
// that were checked; nothing re-reads it from the envelope afterwards.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "error.hpp"
#include "json/fields.hpp"

namespace kestrum::statement {

struct DsseSignature {
  std::optional<std::string> keyid;  // a hint, not signed: never trusted to choose a key
  std::string sig;                   // base64 of the signature

  static constexpr std::string_view json_name = "DsseSignature";
  static constexpr auto json_fields() {
    return std::tuple{json::field_omitted_when_absent("keyid", &DsseSignature::keyid),
                      json::field("sig", &DsseSignature::sig)};
  }
};

// The JSON envelope; its keys are declared in byte order, so it is written with sorted
// keys. Fields other tools add are read past.
struct DsseEnvelope {
  std::string payload;  // base64 of the serialized body
  std::string payloadType;
  std::vector<DsseSignature> signatures;

  static constexpr std::string_view json_name = "DsseEnvelope";
  static constexpr auto json_fields() {
    return std::tuple{json::field("payload", &DsseEnvelope::payload),
                      json::field("payloadType", &DsseEnvelope::payloadType),
                      json::field("signatures", &DsseEnvelope::signatures)};
  }
};

// "DSSEv1" SP LEN(type) SP type SP LEN(body) SP body, lengths in decimal bytes.
std::string pae(std::string_view payload_type, std::string_view body);

// The envelope of `body` signed with the Ed25519 key whose seed is `signing_key_hex`,
// its keyid the key id (the public key's hex).
Result<DsseEnvelope> sign_envelope(std::string_view payload_type, std::string_view body,
                                   std::string_view signing_key_hex);

// An envelope's body as it verified, and the key that verified it.
struct VerifiedPayload {
  std::string payload_type;
  std::string body;
  std::string key_id;
};

// The body of `envelope` when one of its signatures verifies over the PAE of its type and
// body under one of `key_ids` (each tried whatever keyid a signature names). Validation
// errors under "verify dsse envelope": a payload or signature that is not base64, no
// signature, or none that a given key made.
Result<VerifiedPayload> verify_envelope(const DsseEnvelope& envelope, std::span<const std::string> key_ids);

}  // namespace kestrum::statement
