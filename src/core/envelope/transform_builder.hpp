// One transform stage: its input and the unsigned transform envelope built from it.
#pragma once

#include "envelope/models.hpp"

namespace kestrum::envelope {

struct TransformStageInput {
  Text schema_version;
  Text issued_at;
  Text subject_id;
  Text transform_job_id;
  Text transform_stage;
  TextList input_refs;
  TextList output_refs;
  std::vector<envelope::ArtifactRecord> input_artifacts;
  std::vector<envelope::ArtifactRecord> output_artifacts;
  Text toolchain;
  Text parameters_ref;
  Text parameters_hash;
  Text determinism_profile;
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
  Text key_id;

  static constexpr std::string_view json_name = "TransformStageInput";
  static constexpr auto json_fields() {
    using I = TransformStageInput;
    using json::field;
    return std::tuple{field("schema_version", &I::schema_version),
                      field("issued_at", &I::issued_at),
                      field("subject_id", &I::subject_id),
                      field("transform_job_id", &I::transform_job_id),
                      field("transform_stage", &I::transform_stage),
                      field("input_refs", &I::input_refs),
                      field("output_refs", &I::output_refs),
                      field("input_artifacts", &I::input_artifacts),
                      field("output_artifacts", &I::output_artifacts),
                      field("toolchain", &I::toolchain),
                      field("parameters_ref", &I::parameters_ref),
                      field("parameters_hash", &I::parameters_hash),
                      field("determinism_profile", &I::determinism_profile),
                      field("runtime_env_ref", &I::runtime_env_ref),
                      field("runtime_env_hash", &I::runtime_env_hash),
                      field("provenance_start_mode", &I::provenance_start_mode),
                      field("source_manifest_ref", &I::source_manifest_ref),
                      field("source_manifest_hash", &I::source_manifest_hash),
                      field("source_root_hash", &I::source_root_hash),
                      field("transform_spec_ref", &I::transform_spec_ref),
                      field("transform_spec_hash", &I::transform_spec_hash),
                      field("chunking_profile_ref", &I::chunking_profile_ref),
                      field("chunking_profile_hash", &I::chunking_profile_hash),
                      field("execution_manifest_ref", &I::execution_manifest_ref),
                      field("execution_manifest_hash", &I::execution_manifest_hash),
                      field("runtime_manifest_ref", &I::runtime_manifest_ref),
                      field("runtime_manifest_hash", &I::runtime_manifest_hash),
                      field("key_id", &I::key_id)};
  }
};

// Copies the input, derives the artifact root lists, one "inputTo" ingredient per input
// artifact and the single "kestrum.transformed" action; carries the seed attestation.
// Never fails and does not validate.
envelope::TransformEnvelope build_transform_envelope(const TransformStageInput& input, envelope::Attestation seed);

}  // namespace kestrum::envelope
