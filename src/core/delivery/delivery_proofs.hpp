// Delivery proof packages: an artifact's content proof, its lineage envelopes and their
// signatures, and the checkpoint that committed it with the inclusion proof; and their
// offline verification into a report of per-area states.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "checkpoint/checkpoint.hpp"
#include "content/content.hpp"
#include "envelope/models.hpp"
#include "error.hpp"
#include "envelope/verification.hpp"

namespace kestrum::delivery {

struct DeliveryProofPackage {
  std::string proof_version;
  std::string artifact_id;
  content::ContentDescriptor content_descriptor;
  std::string content_proof_type;
  std::vector<uint8_t> content_proof_bytes;
  std::vector<content::VerifiedRange> verified_ranges;
  std::vector<std::string> lineage_envelopes;
  checkpoint::CheckpointManifest checkpoint_manifest;
  checkpoint::CheckpointInclusionProof checkpoint_inclusion_proof;
  std::vector<std::string> signature_bundle;

  static constexpr std::string_view json_name = "DeliveryProofPackage";
  static constexpr auto json_fields() {
    using P = DeliveryProofPackage;
    using json::field;
    return std::tuple{field("proof_version", &P::proof_version),
                      field("artifact_id", &P::artifact_id),
                      field("content_descriptor", &P::content_descriptor),
                      field("content_proof_type", &P::content_proof_type),
                      field("content_proof_bytes", &P::content_proof_bytes),
                      field("verified_ranges", &P::verified_ranges),
                      field("lineage_envelopes", &P::lineage_envelopes),
                      field("checkpoint_manifest", &P::checkpoint_manifest),
                      field("checkpoint_inclusion_proof", &P::checkpoint_inclusion_proof),
                      field("signature_bundle", &P::signature_bundle)};
  }
};

using verification::VerificationState;

struct DeliveryProofVerificationReport {
  VerificationState package_state = VerificationState::Passed;
  VerificationState signature_state = VerificationState::NotEvaluated;
  VerificationState trust_state = VerificationState::NotEvaluated;
  VerificationState binding_state = VerificationState::NotEvaluated;
  VerificationState reproducibility_state = VerificationState::NotEvaluated;
  VerificationState lineage_state = VerificationState::NotEvaluated;
  VerificationState content_state = VerificationState::NotEvaluated;
  VerificationState checkpoint_state = VerificationState::NotEvaluated;
  VerificationState storage_state = VerificationState::NotEvaluated;
  std::vector<std::string> reasons;

  static constexpr std::string_view json_name = "DeliveryProofVerificationReport";
  static constexpr auto json_fields() {
    using R = DeliveryProofVerificationReport;
    using json::field;
    return std::tuple{field("package_state", &R::package_state),
                      field("signature_state", &R::signature_state),
                      field("trust_state", &R::trust_state),
                      field("binding_state", &R::binding_state),
                      field("reproducibility_state", &R::reproducibility_state),
                      field("lineage_state", &R::lineage_state),
                      field("content_state", &R::content_state),
                      field("checkpoint_state", &R::checkpoint_state),
                      field("storage_state", &R::storage_state),
                      field("reasons", &R::reasons)};
  }
};

// The report, and the artifact bytes when the content check passed (a view of the
// bytes the caller passed in).
struct DeliveryProofVerificationResult {
  DeliveryProofVerificationReport report;
  std::optional<std::span<const uint8_t>> verified_bytes;
};

using ParsedLineageEnvelope =
    std::variant<envelope::CaptureEnvelope, envelope::TransformEnvelope, envelope::PublishEnvelope>;

// Validates the descriptor and the manifest, proves the artifact's inclusion, and
// assembles the package (proof_version "1.0.0").
Result<DeliveryProofPackage> build_delivery_proof_package(const content::RangeProofPackage& range_proof_package,
                                                          std::vector<std::string> lineage_envelopes,
                                                          checkpoint::CheckpointManifest checkpoint_manifest,
                                                          std::vector<std::string> signature_bundle);

// Parses serialized attestations; an empty list appends `empty_message`, a malformed
// entry "verify delivery proof package: malformed serialized attestation entry".
std::optional<std::vector<envelope::Attestation>> parse_attestation_bundle(const std::vector<std::string>& entries,
                                                                           std::string_view empty_message,
                                                                           std::vector<std::string>& reasons);

// True when every attestation verifies over `payload`; otherwise `failure_message` is
// appended to `reasons`.
bool attestations_sign_payload(const std::vector<envelope::Attestation>& attestations,
                               std::span<const uint8_t> payload, std::string_view failure_message,
                               std::vector<std::string>& reasons);

// Every check runs; every problem is a state and a reason. Never fails.
DeliveryProofVerificationResult verify_delivery_proof_package_with_report(
    const DeliveryProofPackage& package, std::optional<std::span<const uint8_t>> artifact_bytes,
    const std::optional<Hash32>& trusted_root);

// The same for a whole-artifact (full_root_v1) package whose artifact was hashed as it
// was read; no verified bytes are returned.
DeliveryProofVerificationResult verify_delivery_proof_package_with_report(const DeliveryProofPackage& package,
                                                                          const content::ContentDigest& digest,
                                                                          const std::optional<Hash32>& trusted_root);

// The verified bytes when every area passed (which needs a trusted root), else an error
// with every reason (context "verify delivery proof package").
Result<std::span<const uint8_t>> verify_delivery_proof_package_against_root(
    const DeliveryProofPackage& package, std::optional<std::span<const uint8_t>> artifact_bytes,
    const std::optional<Hash32>& trusted_root);

}  // namespace kestrum::delivery
