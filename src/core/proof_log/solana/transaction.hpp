// The Solana wire format of the proof log's one transaction: a legacy message with one
// memo instruction, signed by its fee payer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "crypto/ed25519.hpp"
#include "error.hpp"

namespace kestrum::proof_log {

// Solana's limit on a serialised transaction (the network's packet payload).
inline constexpr size_t kMaxTransactionBytes = 1232;

// Solana's short-vector length: 7 bits per byte, least significant group first.
void append_compact_u16(std::vector<uint8_t>& out, uint16_t value);

// The bytes of the signed transaction carrying a memo of `memo_size` bytes.
size_t memo_transaction_size(size_t memo_size);

// The largest memo whose transaction stays within kMaxTransactionBytes.
size_t max_memo_bytes();

// The legacy message carrying one memo instruction, signed by `fee_payer`. The memo must
// fit (max_memo_bytes).
std::vector<uint8_t> memo_transaction_message(const crypto::Ed25519PublicKey& fee_payer,
                                              const std::array<uint8_t, 32>& memo_program,
                                              const std::array<uint8_t, 32>& recent_blockhash, std::string_view memo);

// One signature, then the message.
std::vector<uint8_t> signed_transaction(const crypto::Ed25519Signature& signature, const std::vector<uint8_t>& message);

// Base58-decodes a 32-byte key or hash; `what` names it in messages.
Result<std::array<uint8_t, 32>> decode_pubkey(std::string_view text, std::string_view what);

}  // namespace kestrum::proof_log
