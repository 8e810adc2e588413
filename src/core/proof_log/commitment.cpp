/*
 * Derives the hash texts that tie a commitment to a publish envelope, and reads or checks such a
 * commitment later. Building and verifying both go through publish_envelope_hash, so a change to
 * the canonical signed bytes stops stored commitments from matching. The other two hashes are the
 * envelope's own texts, copied and compared as they stand. Nothing here consults a ledger or a
 * network.
 */
#include "proof_log/commitment.hpp"

#include "codec/hex.hpp"
#include "codec/unicode.hpp"
#include "crypto/blake3.hpp"
#include "json/peek.hpp"

namespace kestrum::proof_log {

namespace {

// A publish result read for its commitment alone; its other members are ignored.
struct CommitmentOfResult : ProofLogPublishResult {
  static constexpr std::string_view json_name = "ProofLogPublishResult";
  static constexpr auto json_fields() {
    return json::fields_named<&ProofLogPublishResult::json_fields, "proof_log_commitment">();
  }
};

// Parses exactly one value: r.end() turns leftover text after it into a failure, even when the
// value itself was read.
template <class T>
Result<T> read_problem_only(std::string_view context, std::string_view text) {
  json::Reader r(text);
  T out{};
  if (!json::Codec<T>::read(r, out) || !r.end()) return fail(KestrumError::serialization(context, r.problem()));
  return out;
}

}  // namespace

Result<ProofLogCommitment> read_commitment_or_publish_result(std::string_view context, std::string_view text) {
  auto peek = json::peek_member(text, "proof_log_commitment");
  if (!peek) return fail(KestrumError::serialization(context, "invalid json: " + peek.error()));
  // Presence of the member alone picks the form, so an object that has it is read as a publish
  // result, whatever else it holds.
  if (!peek->present) return read_problem_only<ProofLogCommitment>(context, text);
  auto result = read_problem_only<CommitmentOfResult>(context, text);
  if (!result) return fail(std::move(result.error()));
  return std::move(result->proof_log_commitment);
}

Hash32 publish_envelope_hash(const envelope::PublishEnvelope& envelope) {
  std::string bytes = envelope::canonical_signed_bytes(envelope);
  return crypto::blake3(as_bytes(bytes));
}

ProofLogCommitment build_proof_log_commitment(const envelope::PublishEnvelope& envelope, std::string committed_at,
                                              std::string proof_log_entry_id, std::string attestor_key_ref) {
  return ProofLogCommitment{
      .proof_log_entry_id = std::move(proof_log_entry_id),
      .committed_envelope_hash = codec::hex_encode(publish_envelope_hash(envelope)),
      .committed_checkpoint_hash = envelope.checkpoint_manifest_hash,
      .committed_log_root_hash = envelope.checkpoint_log_root_hash,
      .committed_at = std::move(committed_at),
      .attestor_key_ref = std::move(attestor_key_ref),
  };
}

Result<void> verify_proof_log_commitment_linkage(const envelope::PublishEnvelope& envelope,
                                                 const ProofLogCommitment& c) {
  // These are exact text comparisons, so a hash "AB..." does not link to "ab..." although both
  // spell the same bytes. The blank test keeps out a commitment that matches the envelope but
  // names no entry.
  bool linked = codec::hex_encode(publish_envelope_hash(envelope)) == c.committed_envelope_hash &&
                envelope.checkpoint_manifest_hash == c.committed_checkpoint_hash &&
                envelope.checkpoint_log_root_hash == c.committed_log_root_hash &&
                !codec::is_blank(c.proof_log_entry_id);
  if (!linked)
    return fail(KestrumError::validation("verify proof log commitment linkage",
                                         "proof log commitment mismatch against envelope"));
  return {};
}

}  // namespace kestrum::proof_log
