// Ed25519 (RFC 8032, pure, no context): keys from a 32-byte seed, deterministic
// signing, and the ordinary verification check.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace kestrum::crypto {

using Ed25519Seed = std::array<uint8_t, 32>;
using Ed25519PublicKey = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;

// A key pair expanded from a seed, for the length of one operation: the secret part is
// wiped when the object is dropped, and it cannot be copied.
class Ed25519KeyPair {
 public:
  explicit Ed25519KeyPair(const Ed25519Seed& seed);
  ~Ed25519KeyPair();
  Ed25519KeyPair(const Ed25519KeyPair&) = delete;
  Ed25519KeyPair& operator=(const Ed25519KeyPair&) = delete;

  const Ed25519PublicKey& public_key() const { return public_key_; }
  Ed25519Signature sign(std::span<const uint8_t> message) const;
  // The same signature of a message too large to hold: `feed` hands every piece of it,
  // in order, to the function it is given, and is called twice (signing hashes the
  // message twice); it must give the same bytes both times.
  using Pieces = std::function<void(std::span<const uint8_t>)>;
  Ed25519Signature sign_pieces(const std::function<void(const Pieces&)>& feed) const;

 private:
  Ed25519PublicKey public_key_;
  std::array<uint8_t, 64> secret_key_;
};

// ed25519_verify for a message too large to hold, handed over in pieces by `feed`
// (called once): the check [S]B = R + [k]A with k = SHA-512(R || A || M), S below the
// group order, as the whole-message check makes it. A public key of small order (which
// no key made from a seed has) is refused here.
bool ed25519_verify_pieces(const Ed25519PublicKey& public_key,
                           const std::function<void(const Ed25519KeyPair::Pieces&)>& feed,
                           const Ed25519Signature& signature);

// Overwrites secret bytes in a way the compiler cannot drop.
void wipe_secret(void* data, size_t size);

// The ordinary RFC 8032 check (small-order keys are not specially refused). False for
// a key that is not a valid point encoding.
bool ed25519_verify(const Ed25519PublicKey& public_key, std::span<const uint8_t> message,
                    const Ed25519Signature& signature);

}  // namespace kestrum::crypto
