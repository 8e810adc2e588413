/*
 * Writes an envelope's hashes to the in-process anchor ledger and proves the entry by reading it
 * back. A commit decodes the hash texts, checks the key, records the anchor, and passes the new
 * commitment through the verification that is also offered on its own. That verification walks
 * from envelope to commitment, from entry id to transaction, from transaction to account, and ends
 * with the address and signature. Refusals before the anchor call leave the ledger untouched.
 */
#include "proof_log/local_proof_log.hpp"

#include "codec/hex.hpp"

namespace kestrum::proof_log {

namespace {

constexpr std::string_view kCommitContext = "commit publish proof log";
constexpr std::string_view kVerifyContext = "verify proof log linkage onchain";

// A hash text of the envelope as 32 bytes. Only the lower-case form that the rest of the
// system writes is accepted: the commitment copies the text, and the ledger's own check
// compares it with the lower-case hex of the anchored bytes, so any other spelling
// would write an anchor that can never verify (or be written again).
Result<Hash32> decode_envelope_hash(std::string_view field, std::string_view text) {
  auto out = codec::hex_decode_exact<32>(text);
  if (!out && out.error().wrong_length)
    return fail(KestrumError::validation(kCommitContext, std::string(field) + " must be exactly 32 bytes"));
  if (!out)
    return fail(KestrumError::validation(kCommitContext, "invalid " + std::string(field) + " hex: " + out.error().text));
  // Encoding the bytes again and comparing finds any other spelling: "AB..." decodes well but
  // comes back as "ab...", so it is refused.
  if (codec::hex_encode(*out) != text)
    return fail(KestrumError::validation(kCommitContext, std::string(field) + " must be lowercase hex"));
  return *out;
}

}  // namespace

// The values are matched to the receipt's members by position. Several are strings, so reordering
// the members of ProofLogReceipt would still compile and swap their meaning.
proof_log::ProofLogReceipt build_proof_log_receipt(const proof_log::TxResult& tx) {
  return {tx.signature, tx.cluster, tx.program_id, tx.slot, tx.finalized, tx.anchor_account_pda};
}

Result<proof_log::ProofLogPublishResult> commit_publish_proof_log(
    const envelope::PublishEnvelope& envelope, const proof_log::AnchorLedger& client, std::string_view committed_at,
    std::string_view attestor_key_ref, const Hash32& attestor_signing_seed, int64_t committed_unix_seconds,
    const Hash32& prev_entry_hash) {
  Hash32 envelope_hash = proof_log::publish_envelope_hash(envelope);
  auto checkpoint_hash = decode_envelope_hash("checkpoint_manifest_hash", envelope.checkpoint_manifest_hash);
  if (!checkpoint_hash) return fail(std::move(checkpoint_hash.error()));
  auto root_hash = decode_envelope_hash("checkpoint_log_root_hash", envelope.checkpoint_log_root_hash);
  if (!root_hash) return fail(std::move(root_hash.error()));
  crypto::Ed25519KeyPair key(attestor_signing_seed);
  const std::string public_hex = codec::hex_encode(key.public_key());
  // The public key is derived from the seed, so a caller who pairs a seed with another attestor's
  // key is stopped before an anchor is written.
  if (attestor_key_ref != public_hex)
    return fail(
        KestrumError::validation(kCommitContext, "attestor_key_ref must be the hex-encoded attestor public key"));
  // Filled by position: four of the values are Hash32, so the compiler cannot notice two of them
  // exchanged. The closing 1 is schema_version.
  proof_log::AnchorCommitV1Request request{envelope_hash,   *checkpoint_hash,       *root_hash,
                                        prev_entry_hash, committed_unix_seconds, 1};
  auto tx = proof_log::commit_anchor_v1(client, key, request);
  if (!tx) return fail(std::move(tx.error()));
  // The transaction signature becomes the entry id, which is the key get_transaction looks up
  // during verification.
  auto commitment =
      proof_log::build_proof_log_commitment(envelope, std::string(committed_at), tx->signature, public_hex);
  if (auto verified = verify_proof_log_commitment_onchain(envelope, commitment, client, client.config.cluster,
                                                          client.config.program_id, key.public_key());
      !verified)
    return fail(std::move(verified.error()));
  return proof_log::ProofLogPublishResult{std::move(commitment), build_proof_log_receipt(*tx)};
}

Result<void> verify_proof_log_commitment_onchain(const envelope::PublishEnvelope& envelope,
                                                 const proof_log::ProofLogCommitment& c,
                                                 const proof_log::AnchorLedger& client, std::string_view expected_cluster,
                                                 std::string_view expected_program_id, const Hash32& attestor_pubkey) {
  auto mismatch = [](const char* message) { return fail(KestrumError::runtime(kVerifyContext, message)); };
  // Once this passes, the commitment's hashes equal the envelope's, so comparing the account with
  // the commitment below also compares it with the envelope.
  if (!proof_log::verify_proof_log_commitment_linkage(envelope, c))
    return fail(KestrumError::validation(kVerifyContext, "proof-log linkage mismatch against envelope"));
  auto tx = proof_log::get_transaction(client, c.proof_log_entry_id);
  if (!tx) return fail(std::move(tx.error()));
  // The outer Result carries a failed lookup, the inner optional an entry that does not exist;
  // each needs its own test before the double dereference.
  if (!*tx) return mismatch("proof-log entry not found on chain");
  const proof_log::TxResult& t = **tx;
  if (!t.finalized) return mismatch("proof-log entry not finalized");
  if (t.cluster != expected_cluster) return mismatch("proof-log entry cluster mismatch");
  if (t.program_id != expected_program_id) return mismatch("proof-log entry program mismatch");
  if (codec::hex_encode(attestor_pubkey) != c.attestor_key_ref) return mismatch("proof-log attestor key mismatch");
  auto account = proof_log::get_anchor_account_by_pda(client, t.anchor_account_pda);
  if (!account) return fail(std::move(account.error()));
  if (!*account) return mismatch("proof-log account not found");
  const proof_log::AnchorAccountV1& a = **account;
  if (codec::hex_encode(a.anchored_envelope_hash) != c.committed_envelope_hash)
    return mismatch("proof-log account envelope hash mismatch");
  if (codec::hex_encode(a.anchored_checkpoint_hash) != c.committed_checkpoint_hash)
    return mismatch("proof-log account checkpoint hash mismatch");
  if (codec::hex_encode(a.anchored_root_hash) != c.committed_log_root_hash)
    return mismatch("proof-log account log root hash mismatch");
  if (a.attestor_pubkey != attestor_pubkey) return mismatch("proof-log account attestor mismatch");
  // The address is recomputed rather than believed. The bump is the digest's first byte, so an
  // address that starts with "a7" must come with bump 167.
  auto [pda, bump] = proof_log::derive_anchor_account_pda(expected_program_id, attestor_pubkey, a.anchored_envelope_hash);
  if (pda != t.anchor_account_pda || bump != a.bump) return mismatch("proof-log account pda mismatch");
  if (a.anchored_slot != t.slot) return mismatch("proof-log account slot mismatch");
  // The signed bytes also cover the schema version, the anchored time and the previous anchor
  // hash, which none of the checks above compares.
  if (!proof_log::verify_anchor_transaction_signature(t, a)) return mismatch("proof-log attestor signature mismatch");
  return {};
}

}  // namespace kestrum::proof_log
