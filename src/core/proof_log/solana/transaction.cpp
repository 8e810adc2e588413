/*
 * Lays out a memo transaction byte by byte: memo_transaction_message makes the part that is
 * signed, and signed_transaction puts the signature in front of it. The size functions work from a
 * formula without building anything, so a change to the layout must also change kFixedBytes.
 */
#include "proof_log/solana/transaction.hpp"

#include <algorithm>
#include <string>

#include "codec/base58.hpp"

namespace kestrum::proof_log {

namespace {

constexpr std::string_view kContext = "public rpc proof log adaptor";

size_t compact_u16_size(size_t value) {
  // Must agree with append_compact_u16: one byte up to 127, two up to 16383, then three.
  return value < 0x80 ? 1 : value < 0x4000 ? 2 : 3;
}

// Signature count, signature, header (3), key count, two keys, blockhash, instruction
// count, program index, account count.
constexpr size_t kFixedBytes = 1 + 64 + 3 + 1 + 2 * 32 + 32 + 1 + 1 + 1;

}  // namespace

// For 300 the low seven bits are 0x2C, written as 0xAC because more follows, then 0x02. Zero still
// writes one byte.
void append_compact_u16(std::vector<uint8_t>& out, uint16_t value) {
  for (;;) {
    uint8_t low = value & 0x7F;
    value >>= 7;
    if (value == 0) {
      out.push_back(low);
      return;
    }
    out.push_back(low | 0x80);
  }
}

size_t memo_transaction_size(size_t memo_size) {
  return kFixedBytes + compact_u16_size(memo_size) + memo_size;
}

size_t max_memo_bytes() {
  // Starts as if the length prefix took no room, then steps down. The fixed part is 168 bytes, so
  // it tries 1064 and 1063 and settles on 1062, whose prefix takes two bytes: 168 + 2 + 1062 =
  // 1232.
  size_t n = kMaxTransactionBytes - kFixedBytes;
  while (memo_transaction_size(n) > kMaxTransactionBytes) --n;
  return n;
}

std::vector<uint8_t> memo_transaction_message(const crypto::Ed25519PublicKey& fee_payer,
                                              const std::array<uint8_t, 32>& memo_program,
                                              const std::array<uint8_t, 32>& recent_blockhash, std::string_view memo) {
  // This bound also keeps the narrowing of the memo size to 16 bits below from losing anything.
  if (memo.size() > max_memo_bytes()) invariant_failure("memo does not fit in a transaction");
  std::vector<uint8_t> m;
  m.reserve(memo_transaction_size(memo.size()));
  m.insert(m.end(), {1, 0, 1, 2});  // one signer, no read-only signer, one read-only key, two keys
  // Key order matters: the header counts signers from the front and read-only keys from the back,
  // and the instruction names its program by position.
  m.insert(m.end(), fee_payer.begin(), fee_payer.end());
  m.insert(m.end(), memo_program.begin(), memo_program.end());
  m.insert(m.end(), recent_blockhash.begin(), recent_blockhash.end());
  m.push_back(1);  // one instruction
  m.push_back(1);  // program: account key 1
  m.push_back(0);  // no accounts
  append_compact_u16(m, static_cast<uint16_t>(memo.size()));
  m.insert(m.end(), memo.begin(), memo.end());
  return m;
}

std::vector<uint8_t> signed_transaction(const crypto::Ed25519Signature& signature, const std::vector<uint8_t>& message) {
  std::vector<uint8_t> transaction;
  transaction.reserve(1 + signature.size() + message.size());
  append_compact_u16(transaction, 1);
  transaction.insert(transaction.end(), signature.begin(), signature.end());
  transaction.insert(transaction.end(), message.begin(), message.end());
  return transaction;
}

Result<std::array<uint8_t, 32>> decode_pubkey(std::string_view text, std::string_view what) {
  auto bytes = codec::base58_decode(text, 32);
  if (!bytes) return fail(KestrumError::validation(kContext, "invalid " + std::string(what) + ": " + bytes.error()));
  // A shorter result would leave the tail of `out` uninitialised after the copy.
  if (bytes->size() != 32)
    return fail(KestrumError::validation(kContext, std::string(what) + " must decode to 32 bytes"));
  std::array<uint8_t, 32> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace kestrum::proof_log
