// The three signed provenance envelopes (capture, transform, publish) and the artifact
// record of a transform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "content/c2pa.hpp"
#include "checkpoint/checkpoint.hpp"
#include "envelope/attestation.hpp"
#include "json/fields.hpp"

namespace kestrum::envelope {

using Text = std::string;
using OptText = std::optional<std::string>;
using TextList = std::vector<std::string>;

// Names one artifact by id, by reference and by content root hash. TransformEnvelope lists these
// for its inputs and its outputs, so the three strings are part of the text that its attestations
// sign. It is plain data and takes any strings, empty ones included.
struct ArtifactRecord {
  Text artifact_id;
  Text artifact_ref;
  Text content_root_hash;

  static constexpr std::string_view json_name = "ArtifactRecord";
  // Pairs JSON keys with members. The JSON text is written from this table, so a member left out
  // of it is not signed, and a change to that member would not disturb a signature. Renaming a key
  // changes the text, and signatures made over the old text stop verifying.
  static constexpr auto json_fields() {
    return std::tuple{json::field("artifact_id", &ArtifactRecord::artifact_id),
                      json::field("artifact_ref", &ArtifactRecord::artifact_ref),
                      json::field("content_root_hash", &ArtifactRecord::content_root_hash)};
  }
};

// A capture session and the hashes that commit to its segments. CaptureSessionInput derives from
// this struct, and build_capture_envelope copies it and fills in the derived members. A field
// added here therefore becomes a session input too, unless its key is put on that type's exclusion
// list.
struct CaptureEnvelope {
  Text schema_version;
  Text envelope_type;
  Text issued_at;
  Text subject_id;
  Text capture_role;
  Text capture_actor_id;
  Text capture_system_id;
  Text capture_window;
  // Runs parallel to segment_hashes: the builder appends to both in the same step, so entry i of
  // each describes segment i. Reordering one list alone breaks the pairing.
  TextList segment_ids;
  TextList input_refs;
  TextList output_refs;
  TextList segment_hashes;
  // The builder hashes lengths and payloads into this, so recomputing it takes the segment bytes
  // themselves.
  OptText rolling_hash_state;
  // Can be recomputed from segment_hashes without the payloads. For two segments the hashed input
  // is index 0 in 8 bytes, the first 32-byte digest, index 1 and the second digest, 80 bytes in
  // all. With no segments it is the hash of empty input.
  Text content_root_hash;
  Text content_commitment_profile;
  // As the builder sets it, the length of the largest segment and not a uniform size, so an offset
  // cannot be found by multiplying an index by it.
  uint64_t chunk_size = 0;
  uint64_t leaf_count = 0;
  OptText content_descriptor_ref;
  OptText content_descriptor_hash;
  // The list must be complete before the first signature is made. The signed payload blanks just
  // the signatures, so the signer_id, key_id and signed_at of every entry are signed text. If A
  // signs and B is appended afterwards, the payload changes and A's signature no longer verifies.
  std::vector<Attestation> attestations;
  // Separate from the key_id inside an attestation, which is the one verify_attestation uses. The
  // builder takes this one from the session and does not compare the two.
  Text key_id;
  OptText policy_profile_id;

  static constexpr std::string_view json_name = "CaptureEnvelope";
  // The builder writes this into envelope_type, and lineage_ref uses it as the scheme of the
  // reference.
  static constexpr std::string_view kind = "capture";
  static constexpr auto json_fields() {
    using E = CaptureEnvelope;
    using json::field;
    return std::tuple{field("schema_version", &E::schema_version),
                      field("envelope_type", &E::envelope_type),
                      field("issued_at", &E::issued_at),
                      field("subject_id", &E::subject_id),
                      field("capture_role", &E::capture_role),
                      field("capture_actor_id", &E::capture_actor_id),
                      field("capture_system_id", &E::capture_system_id),
                      field("capture_window", &E::capture_window),
                      field("segment_ids", &E::segment_ids),
                      field("input_refs", &E::input_refs),
                      field("output_refs", &E::output_refs),
                      field("segment_hashes", &E::segment_hashes),
                      field("rolling_hash_state", &E::rolling_hash_state),
                      field("content_root_hash", &E::content_root_hash),
                      field("content_commitment_profile", &E::content_commitment_profile),
                      field("chunk_size", &E::chunk_size),
                      field("leaf_count", &E::leaf_count),
                      field("content_descriptor_ref", &E::content_descriptor_ref),
                      field("content_descriptor_hash", &E::content_descriptor_hash),
                      field("attestations", &E::attestations),
                      field("key_id", &E::key_id),
                      field("policy_profile_id", &E::policy_profile_id)};
  }
};

// One transform step: what went in, what came out, and the references and hashes that describe how
// it was run. The struct itself ties none of these together, so code that fills it has to keep the
// root lists and the artifact records in agreement.
struct TransformEnvelope {
  Text schema_version;
  Text envelope_type;
  Text issued_at;
  Text subject_id;
  Text transform_job_id;
  Text transform_stage;
  TextList input_refs;
  TextList output_refs;
  TextList input_artifact_roots;
  TextList output_artifact_roots;
  std::vector<ArtifactRecord> input_artifacts;
  std::vector<ArtifactRecord> output_artifacts;
  Text toolchain;
  Text parameters_ref;
  Text parameters_hash;
  Text determinism_profile;
  // An unset optional is a different state from an empty string, so leave a value that does not
  // apply unset instead of assigning "".
  OptText runtime_env_ref;
  OptText runtime_env_hash;
  Text provenance_start_mode;
  OptText source_manifest_ref;
  OptText source_manifest_hash;
  OptText source_root_hash;
  OptText transform_spec_ref;
  OptText transform_spec_hash;
  OptText chunking_profile_ref;
  OptText chunking_profile_hash;
  OptText execution_manifest_ref;
  OptText execution_manifest_hash;
  OptText runtime_manifest_ref;
  OptText runtime_manifest_hash;
  std::vector<c2pa::C2paIngredient> c2pa_ingredients;
  std::vector<c2pa::C2paAction> c2pa_actions;
  std::vector<Attestation> attestations;
  Text key_id;

  static constexpr std::string_view json_name = "TransformEnvelope";
  static constexpr std::string_view kind = "transform";
  static constexpr auto json_fields() {
    using E = TransformEnvelope;
    using json::field;
    // The two c2pa lists go through field_default_empty while the other lists use plain field.
    // Keep that difference when editing the table, since it is part of how the record maps to
    // JSON.
    return std::tuple{field("schema_version", &E::schema_version),
                      field("envelope_type", &E::envelope_type),
                      field("issued_at", &E::issued_at),
                      field("subject_id", &E::subject_id),
                      field("transform_job_id", &E::transform_job_id),
                      field("transform_stage", &E::transform_stage),
                      field("input_refs", &E::input_refs),
                      field("output_refs", &E::output_refs),
                      field("input_artifact_roots", &E::input_artifact_roots),
                      field("output_artifact_roots", &E::output_artifact_roots),
                      field("input_artifacts", &E::input_artifacts),
                      field("output_artifacts", &E::output_artifacts),
                      field("toolchain", &E::toolchain),
                      field("parameters_ref", &E::parameters_ref),
                      field("parameters_hash", &E::parameters_hash),
                      field("determinism_profile", &E::determinism_profile),
                      field("runtime_env_ref", &E::runtime_env_ref),
                      field("runtime_env_hash", &E::runtime_env_hash),
                      field("provenance_start_mode", &E::provenance_start_mode),
                      field("source_manifest_ref", &E::source_manifest_ref),
                      field("source_manifest_hash", &E::source_manifest_hash),
                      field("source_root_hash", &E::source_root_hash),
                      field("transform_spec_ref", &E::transform_spec_ref),
                      field("transform_spec_hash", &E::transform_spec_hash),
                      field("chunking_profile_ref", &E::chunking_profile_ref),
                      field("chunking_profile_hash", &E::chunking_profile_hash),
                      field("execution_manifest_ref", &E::execution_manifest_ref),
                      field("execution_manifest_hash", &E::execution_manifest_hash),
                      field("runtime_manifest_ref", &E::runtime_manifest_ref),
                      field("runtime_manifest_hash", &E::runtime_manifest_hash),
                      json::field_default_empty("c2pa_ingredients", &E::c2pa_ingredients),
                      json::field_default_empty("c2pa_actions", &E::c2pa_actions),
                      field("attestations", &E::attestations),
                      field("key_id", &E::key_id)};
  }
};

// A published dataset version, its artifacts and the checkpoint it refers to. The checkpoint
// members are in the signed payload like the rest, so they must be filled in before the envelope
// is signed.
struct PublishEnvelope {
  Text schema_version;
  Text envelope_type;
  Text issued_at;
  Text subject_id;
  Text dataset_id;
  Text dataset_version;
  TextList input_refs;
  TextList output_refs;
  std::vector<checkpoint::CheckpointArtifact> published_artifacts;
  Text primary_artifact_id;
  Text checkpoint_manifest_ref;
  Text checkpoint_manifest_hash;
  Text checkpoint_id;
  Text checkpoint_log_root_hash;
  TextList lineage_refs;
  Text verification_policy_id;
  std::vector<Attestation> attestations;
  Text key_id;
  TextList stac_refs;
  TextList ogc_refs;
  OptText c2pa_manifest_ref;
  OptText c2pa_manifest_hash;
  std::vector<c2pa::C2paIngredient> c2pa_ingredients;
  std::vector<c2pa::C2paAction> c2pa_actions;
  OptText reward_context_ref;
  OptText reward_context_hash;
  Text provenance_start_mode;
  OptText bootstrap_origin_label;
  // Initialised because a bool has no default value of its own; an envelope that does not set it
  // says false.
  bool reward_eligible = false;

  static constexpr std::string_view json_name = "PublishEnvelope";
  static constexpr std::string_view kind = "publish";
  static constexpr auto json_fields() {
    using E = PublishEnvelope;
    using json::field;
    // ogc_refs uses field_default_empty, as the c2pa lists do, but its neighbour stac_refs uses
    // plain field.
    return std::tuple{field("schema_version", &E::schema_version),
                      field("envelope_type", &E::envelope_type),
                      field("issued_at", &E::issued_at),
                      field("subject_id", &E::subject_id),
                      field("dataset_id", &E::dataset_id),
                      field("dataset_version", &E::dataset_version),
                      field("input_refs", &E::input_refs),
                      field("output_refs", &E::output_refs),
                      field("published_artifacts", &E::published_artifacts),
                      field("primary_artifact_id", &E::primary_artifact_id),
                      field("checkpoint_manifest_ref", &E::checkpoint_manifest_ref),
                      field("checkpoint_manifest_hash", &E::checkpoint_manifest_hash),
                      field("checkpoint_id", &E::checkpoint_id),
                      field("checkpoint_log_root_hash", &E::checkpoint_log_root_hash),
                      field("lineage_refs", &E::lineage_refs),
                      field("verification_policy_id", &E::verification_policy_id),
                      field("attestations", &E::attestations),
                      field("key_id", &E::key_id),
                      field("stac_refs", &E::stac_refs),
                      json::field_default_empty("ogc_refs", &E::ogc_refs),
                      field("c2pa_manifest_ref", &E::c2pa_manifest_ref),
                      field("c2pa_manifest_hash", &E::c2pa_manifest_hash),
                      json::field_default_empty("c2pa_ingredients", &E::c2pa_ingredients),
                      json::field_default_empty("c2pa_actions", &E::c2pa_actions),
                      field("reward_context_ref", &E::reward_context_ref),
                      field("reward_context_hash", &E::reward_context_hash),
                      field("provenance_start_mode", &E::provenance_start_mode),
                      field("bootstrap_origin_label", &E::bootstrap_origin_label),
                      field("reward_eligible", &E::reward_eligible)};
  }
};

// The bytes a publish envelope's proof-log commitment hashes: its canonical JSON,
// signatures included.
inline std::string canonical_signed_bytes(const PublishEnvelope& envelope) {
  // Unlike canonical_attestation_payload, this keeps the signatures, so the commitment must be
  // computed after signing. Adding or replacing a signature later gives different bytes and a
  // different hash.
  return json::to_json(envelope);
}

// "capture://" + subject_id, and so on: how lineage refers to an envelope.
template <class Envelope>
std::string lineage_ref(const Envelope& envelope) {
  return std::string(Envelope::kind) + "://" + envelope.subject_id;
}

}  // namespace kestrum::envelope
