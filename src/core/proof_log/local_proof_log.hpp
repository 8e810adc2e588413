// Committing a publish envelope to the anchor ledger as a proof-log entry, and checking
// a commitment against the ledger.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "envelope/models.hpp"
#include "error.hpp"
#include "hash32.hpp"
#include "proof_log/commitment.hpp"
#include "proof_log/anchor_ledger.hpp"

namespace kestrum::proof_log {

proof_log::ProofLogReceipt build_proof_log_receipt(const proof_log::TxResult& tx);

// Anchors the envelope's three hashes under the attestor's key, builds the commitment
// and checks it against the ledger at once (context "commit publish proof log").
Result<proof_log::ProofLogPublishResult> commit_publish_proof_log(
    const envelope::PublishEnvelope& envelope, const proof_log::AnchorLedger& client, std::string_view committed_at,
    std::string_view attestor_key_ref, const Hash32& attestor_signing_seed, int64_t committed_unix_seconds,
    const Hash32& prev_entry_hash);

// Context "verify proof log linkage onchain"; the first failing check is reported.
Result<void> verify_proof_log_commitment_onchain(const envelope::PublishEnvelope& envelope,
                                                 const proof_log::ProofLogCommitment& commitment,
                                                 const proof_log::AnchorLedger& client, std::string_view expected_cluster,
                                                 std::string_view expected_program_id, const Hash32& attestor_pubkey);

}  // namespace kestrum::proof_log
