/*
 * Turns a signing key text into a shared Signer and holds the process-wide signature count.
 * signer_for hands token URIs to the PKCS#11 code and decodes other text as hex into a short-lived
 * Seed, from which memory_signer builds the key pair that a MemorySigner owns.
 */
#include "keys/signer.hpp"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "codec/hex.hpp"
#include "keys/pkcs11/token_key.hpp"
#include "keys/pkcs11/uri.hpp"

namespace kestrum::keys {

namespace {

constexpr std::string_view kDecodeContext = "decode signing key";

std::atomic<uint64_t> signature_count{0};

class MemorySigner final : public Signer {
 public:
  // The base class is initialised before pair_, so the key id is read while `pair` still owns the
  // key pair.
  explicit MemorySigner(std::unique_ptr<crypto::Ed25519KeyPair> pair)
      : Signer(codec::hex_encode(pair->public_key())), pair_(std::move(pair)) {}
  Result<crypto::Ed25519Signature> sign(std::span<const uint8_t> message) const override {
    return pair_->sign(message);
  }
  Result<crypto::Ed25519Signature> sign_pieces(const Feed& feed) const override { return pair_->sign_pieces(feed); }

 private:
  std::unique_ptr<crypto::Ed25519KeyPair> pair_;  // wipes its secret when dropped
};

// The seed is wiped when dropped.
struct Seed {
  crypto::Ed25519Seed bytes{};
  ~Seed() { sodium_memzero(bytes.data(), bytes.size()); }
};

}  // namespace

// Fallback for signers that need the whole message: it calls `feed` once and holds all the pieces
// in memory, in order.
Result<crypto::Ed25519Signature> Signer::sign_pieces(const Feed& feed) const {
  std::vector<uint8_t> message;
  feed([&](std::span<const uint8_t> piece) { message.insert(message.end(), piece.begin(), piece.end()); });
  return sign(message);
}

std::shared_ptr<const Signer> memory_signer(const crypto::Ed25519Seed& seed) {
  return std::make_shared<MemorySigner>(std::make_unique<crypto::Ed25519KeyPair>(seed));
}

Result<std::shared_ptr<const Signer>> signer_for(std::string_view signing_key) {
  if (pkcs11::is_token_uri(signing_key)) return pkcs11::open_token_key(signing_key);
  auto decoded = codec::hex_decode(signing_key);
  if (!decoded) return fail(KestrumError::validation(kDecodeContext, "invalid signing key hex"));
  Seed seed;
  bool right_size = decoded->size() == seed.bytes.size();
  if (right_size) std::copy(decoded->begin(), decoded->end(), seed.bytes.begin());
  // Wiped before the size is refused, so a wrong-length key is cleared too: 62 digits give 31
  // bytes, which are never copied but still zeroed.
  sodium_memzero(decoded->data(), decoded->size());
  if (!right_size) return fail(KestrumError::validation(kDecodeContext, "signing key must be 32 bytes"));
  return memory_signer(seed.bytes);
}

// Relaxed order is enough: the count is atomic and publishes no other data.
uint64_t signatures_made() { return signature_count.load(std::memory_order_relaxed); }
void count_signature() { signature_count.fetch_add(1, std::memory_order_relaxed); }

}  // namespace kestrum::keys
