// Solana keypair files: a JSON array of 64 numbers, the Ed25519 seed then its public key.
#pragma once

#include <string>

#include "crypto/ed25519.hpp"
#include "error.hpp"

namespace kestrum::proof_log {

// Keypair files are a few hundred bytes; anything much larger is not one.
inline constexpr size_t kMaxKeypairFileBytes = 16 * 1024;

// Reads and checks a keypair file. The file is opened once (a symbolic link to it is
// followed: the path is the operator's own) and must be a regular file of at most
// kMaxKeypairFileBytes holding UTF-8 text. The seed is written into `seed` (which the
// caller wipes); every other copy of the secret made on the way is wiped here.
Result<void> read_solana_keypair_file(const std::string& path, crypto::Ed25519Seed& seed);

}  // namespace kestrum::proof_log
