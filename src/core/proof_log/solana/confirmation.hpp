// Waiting until a cluster has finalized a transaction.
//
// A cluster that still answers confirmTransaction is taken at its word. Current nodes
// no longer have that method; for them the signature's status is polled with
// getSignatureStatuses (history included) at a growing interval, while the identical
// signed bytes are re-sent now and then (the cluster drops duplicates by signature) and
// the blockhash's last valid block height is watched: once the cluster has finalized a
// block past it and still does not know the signature, the transaction can never land.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "proof_log/solana/rpc.hpp"
#include "error.hpp"
#include "net/patience.hpp"

namespace kestrum::proof_log {

inline constexpr std::string_view kCommitment = "finalized";

// What is known of a transaction that was (or may have been) sent.
struct SentTransaction {
  std::string signature;
  std::string wire_base64;                          // the signed bytes; empty when not ours to re-send
  std::optional<uint64_t> last_valid_block_height;  // of its blockhash, when the cluster told
};

// {"commitment": "finalized"}.
json::Value commitment_config();

// Succeeds once the transaction is finalized. Fails with "transaction was not confirmed"
// when a cluster answers confirmTransaction with anything but true, or extended by the
// signature when the patience runs out or the transaction expired; with "transaction
// failed on chain: " and the error as compact JSON when it landed with an error; or with
// the failure of a request. `confirm_transaction_missing` remembers, per adaptor, that
// the cluster has no confirmTransaction.
Result<void> confirm_transaction(SolanaRpc& rpc, const SentTransaction& tx, const net::Patience& patience,
                                 std::atomic<bool>& confirm_transaction_missing);

// The signature's status object, null when the cluster does not know it; the failure of
// the request otherwise (an `error` member included).
// `method_missing` (when given) is set when the cluster has no getSignatureStatuses.
Result<json::Value> signature_status(SolanaRpc& rpc, const std::string& signature, const net::Patience& patience,
                                     bool* method_missing = nullptr);

}  // namespace kestrum::proof_log
