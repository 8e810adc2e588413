// Signers: what makes the release key's Ed25519 signatures. Two kinds stand behind one
// interface, a key held in memory and a key held by a PKCS#11 token, and nothing above
// it knows which: Ed25519 is deterministic, so the same key makes the same bytes on
// either.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "crypto/ed25519.hpp"
#include "error.hpp"

namespace kestrum::keys {

class Signer {
 public:
  virtual ~Signer() = default;
  // The lower-case hex of the public key.
  const std::string& key_id() const { return key_id_; }
  // The Ed25519 signature of `message`. A key in memory always signs; a token can fail
  // (removed, logged out, refusing), and says which token and why.
  virtual Result<crypto::Ed25519Signature> sign(std::span<const uint8_t> message) const = 0;
  // The signature of a message handed over in pieces by `feed` (called as often as the
  // signer needs, with the same bytes each time): a key in memory signs it in two passes
  // without holding it; a token signs in one part (CKM_EDDSA has no other), so the
  // pieces are gathered for it.
  using Feed = std::function<void(const crypto::Ed25519KeyPair::Pieces&)>;
  virtual Result<crypto::Ed25519Signature> sign_pieces(const Feed& feed) const;

 protected:
  explicit Signer(std::string key_id) : key_id_(std::move(key_id)) {}

 private:
  std::string key_id_;
};

// A signer for the Ed25519 seed `seed` (copied, and wiped when the signer is dropped).
std::shared_ptr<const Signer> memory_signer(const crypto::Ed25519Seed& seed);

// The signer a signing key text names: a PKCS#11 URI (a token key, its session opened
// once per process and kept until close_token_keys) or the 64 hex digits of a seed.
// Fails with context "decode signing key".
Result<std::shared_ptr<const Signer>> signer_for(std::string_view signing_key);

// How many signatures release keys have made in this process, of either kind.
uint64_t signatures_made();
void count_signature();

}  // namespace kestrum::keys
