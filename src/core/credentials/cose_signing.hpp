// The release key's signatures for C2PA manifests. The C2PA SDK asks its signer to sign
// a COSE Sig_structure (RFC 9052: the CBOR array ["Signature1", protected header,
// external data, payload]); the release key signs nothing else this way, so a caller of
// this door cannot have it sign a kestrum envelope, statement or hand-over (JSON, or
// DSSE's "DSSEv1 ..." encoding), which never begin as a Sig_structure does.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/ed25519.hpp"
#include "error.hpp"

namespace kestrum::credentials {

// At most what the SDK hands a signer in one call.
inline constexpr size_t kMaxSigStructureBytes = 1 << 20;

// The Ed25519 signature of the Sig_structure `to_sign` by the signing key (64 hex
// digits, or a token key's pkcs11: URI). Refused: anything that is not a COSE_Sign1
// Sig_structure, or larger than 1 MiB.
Result<crypto::Ed25519Signature> sign_cose_structure(std::string_view signing_key, std::span<const uint8_t> to_sign);

}  // namespace kestrum::credentials
