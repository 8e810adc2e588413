// Proof-log records: the commitment a publisher keeps for one anchored publish
// envelope, the receipt of the log entry, and their pair.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "envelope/models.hpp"
#include "error.hpp"
#include "hash32.hpp"
#include "json/fields.hpp"

namespace kestrum::proof_log {

struct ProofLogCommitment {
  std::string proof_log_entry_id;
  std::string committed_envelope_hash;
  std::string committed_checkpoint_hash;
  std::string committed_log_root_hash;
  std::string committed_at;
  std::string attestor_key_ref;

  static constexpr std::string_view json_name = "ProofLogCommitment";
  static constexpr auto json_fields() {
    using C = ProofLogCommitment;
    using json::field;
    return std::tuple{field("proof_log_entry_id", &C::proof_log_entry_id),
                      field("committed_envelope_hash", &C::committed_envelope_hash),
                      field("committed_checkpoint_hash", &C::committed_checkpoint_hash),
                      field("committed_log_root_hash", &C::committed_log_root_hash),
                      field("committed_at", &C::committed_at),
                      field("attestor_key_ref", &C::attestor_key_ref)};
  }
};

struct ProofLogReceipt {
  std::string entry_id;
  std::string network;
  std::string verifier_ref;
  uint64_t inclusion_height = 0;
  bool finalized = false;
  std::string locator;

  static constexpr std::string_view json_name = "ProofLogReceipt";
  static constexpr auto json_fields() {
    using R = ProofLogReceipt;
    using json::field;
    return std::tuple{field("entry_id", &R::entry_id),         field("network", &R::network),
                      field("verifier_ref", &R::verifier_ref), field("inclusion_height", &R::inclusion_height),
                      field("finalized", &R::finalized),       field("locator", &R::locator)};
  }
};

struct ProofLogPublishResult {
  ProofLogCommitment proof_log_commitment;
  ProofLogReceipt proof_log_receipt;

  static constexpr std::string_view json_name = "ProofLogPublishResult";
  static constexpr auto json_fields() {
    return std::tuple{json::field("proof_log_commitment", &ProofLogPublishResult::proof_log_commitment),
                      json::field("proof_log_receipt", &ProofLogPublishResult::proof_log_receipt)};
  }
};

// A commitment given on its own or as the `proof_log_commitment` member of a whole
// publish result, read straight from the text (a repeated key is refused either way).
// Failures are Serialization errors under `context`: "invalid json: " and the reader's
// description for a text that is not JSON, the reader's problem for one that does not
// hold a commitment.
Result<ProofLogCommitment> read_commitment_or_publish_result(std::string_view context, std::string_view text);

// BLAKE3 of the envelope's canonical signed bytes.
Hash32 publish_envelope_hash(const envelope::PublishEnvelope& envelope);

ProofLogCommitment build_proof_log_commitment(const envelope::PublishEnvelope& envelope, std::string committed_at,
                                              std::string proof_log_entry_id, std::string attestor_key_ref);

// The commitment's hashes are the envelope's and its entry id is not blank (context
// "verify proof log commitment linkage").
Result<void> verify_proof_log_commitment_linkage(const envelope::PublishEnvelope& envelope,
                                                 const ProofLogCommitment& commitment);

}  // namespace kestrum::proof_log
