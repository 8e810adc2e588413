/*
 * Assembles a transform envelope from the description of one stage. Values are copied across,
 * while the artifact root lists, the C2PA ingredients and the single C2PA action are derived from
 * the same input, so they agree with it. Nothing is checked, hashed or signed on the way: hashes
 * and references go in as the caller gave them, and so does the attestation.
 */
#include "transform_pipeline.hpp"

namespace kestrum::transform_pipeline {

envelope::TransformEnvelope build_transform_envelope(const TransformStageInput& in, envelope::Attestation seed) {
  envelope::TransformEnvelope e;
  e.schema_version = in.schema_version;
  e.envelope_type = envelope::TransformEnvelope::kind;
  e.issued_at = in.issued_at;
  e.subject_id = in.subject_id;
  e.transform_job_id = in.transform_job_id;
  e.transform_stage = in.transform_stage;
  e.input_refs = in.input_refs;
  e.output_refs = in.output_refs;
  // One root and one ingredient are added for each input artifact, in input order, so index i
  // means the same artifact in both lists and in input_artifacts. Duplicates are kept.
  for (const auto& a : in.input_artifacts) {
    e.input_artifact_roots.push_back(a.content_root_hash);
    c2pa::C2paIngredient ingredient;
    ingredient.relationship = "inputTo";
    ingredient.artifact_id = a.artifact_id;
    ingredient.artifact_ref = a.artifact_ref;
    e.c2pa_ingredients.push_back(std::move(ingredient));
  }
  for (const auto& a : in.output_artifacts) e.output_artifact_roots.push_back(a.content_root_hash);
  e.input_artifacts = in.input_artifacts;
  e.output_artifacts = in.output_artifacts;
  e.toolchain = in.toolchain;
  e.parameters_ref = in.parameters_ref;
  e.parameters_hash = in.parameters_hash;
  e.determinism_profile = in.determinism_profile;
  e.runtime_env_ref = in.runtime_env_ref;
  e.runtime_env_hash = in.runtime_env_hash;
  e.provenance_start_mode = in.provenance_start_mode;
  e.source_manifest_ref = in.source_manifest_ref;
  e.source_manifest_hash = in.source_manifest_hash;
  e.source_root_hash = in.source_root_hash;
  e.transform_spec_ref = in.transform_spec_ref;
  e.transform_spec_hash = in.transform_spec_hash;
  e.chunking_profile_ref = in.chunking_profile_ref;
  e.chunking_profile_hash = in.chunking_profile_hash;
  e.execution_manifest_ref = in.execution_manifest_ref;
  e.execution_manifest_hash = in.execution_manifest_hash;
  e.runtime_manifest_ref = in.runtime_manifest_ref;
  e.runtime_manifest_hash = in.runtime_manifest_hash;
  // The action repeats issued_at, the toolchain and the stage; change them together with the
  // envelope fields above.
  e.c2pa_actions.push_back(c2pa::C2paAction{
      .action = "kestrum.transformed",
      .when = in.issued_at,
      .software_agent = in.toolchain,
      .parameters_ref = in.parameters_ref,
      .parameters_hash = in.parameters_hash,
      .description = in.transform_stage,
  });
  e.attestations = {std::move(seed)};
  e.key_id = in.key_id;
  return e;
}

}  // namespace kestrum::transform_pipeline
