// Ed25519 (RFC 8032, pure, no context): keys from a 32-byte seed, deterministic
// signing, and the ordinary verification check.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace kestrum::crypto {

using Ed25519Seed = std::array<uint8_t, 32>;
using Ed25519PublicKey = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;

// The public key of a seed.
Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed);

// Signs `message`; also returns the public key (derived on the way).
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, std::span<const uint8_t> message,
                              Ed25519PublicKey& public_key);

// The ordinary RFC 8032 check (small-order keys are not specially refused). False for
// a key that is not a valid point encoding.
bool ed25519_verify(const Ed25519PublicKey& public_key, std::span<const uint8_t> message,
                    const Ed25519Signature& signature);

}  // namespace kestrum::crypto
