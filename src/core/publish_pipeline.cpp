/*
 * Copies a publish input field by field into a new envelope and fills in C2PA ingredients and
 * actions where the input has none. The seed attestation is moved in as the envelope's only one.
 * Nothing is validated or signed here, and the input is left unchanged.
 */
#include "publish_pipeline.hpp"

namespace kestrum::publish_pipeline {

envelope::PublishEnvelope build_publish_envelope(const PublishInput& in, envelope::Attestation seed) {
  envelope::PublishEnvelope e;
  e.schema_version = in.schema_version;
  e.envelope_type = envelope::PublishEnvelope::kind;
  e.issued_at = in.issued_at;
  e.subject_id = in.subject_id;
  e.dataset_id = in.dataset_id;
  e.dataset_version = in.dataset_version;
  e.input_refs = in.input_refs;
  e.output_refs = in.output_refs;
  e.published_artifacts = in.published_artifacts;
  e.primary_artifact_id = in.primary_artifact_id;
  e.checkpoint_manifest_ref = in.checkpoint_manifest_ref;
  e.checkpoint_manifest_hash = in.checkpoint_manifest_hash;
  e.checkpoint_id = in.checkpoint_id;
  e.checkpoint_log_root_hash = in.checkpoint_log_root_hash;
  e.lineage_refs = in.lineage_refs;
  e.verification_policy_id = in.verification_policy_id;
  e.attestations = {std::move(seed)};
  e.key_id = in.key_id;
  e.stac_refs = in.stac_refs;
  e.ogc_refs = in.ogc_refs;
  e.c2pa_manifest_ref = in.c2pa_manifest_ref;
  e.c2pa_manifest_hash = in.c2pa_manifest_hash;
  // Ingredients given by the caller replace the derived ones entirely; the two are never merged.
  // Otherwise each input ref yields one ingredient, in the same order, and no input refs means no
  // ingredients.
  if (!in.c2pa_ingredients.empty()) {
    e.c2pa_ingredients = in.c2pa_ingredients;
  } else {
    for (const auto& ref : in.input_refs) e.c2pa_ingredients.push_back(c2pa::input_ref_ingredient(ref));
  }
  if (!in.c2pa_actions.empty()) {
    e.c2pa_actions = in.c2pa_actions;
  } else {
    // The default action takes its time from `issued_at` rather than the clock, so equal inputs
    // give equal actions. Dataset "roads" at version "2" is described as "roads/2".
    e.c2pa_actions.push_back(c2pa::C2paAction{
        .action = "kestrum.published",
        .when = in.issued_at,
        .software_agent = in.verification_policy_id,
        .parameters_ref = std::nullopt,
        .parameters_hash = std::nullopt,
        .description = in.dataset_id + "/" + in.dataset_version,
    });
  }
  e.reward_context_ref = in.reward_context_ref;
  e.reward_context_hash = in.reward_context_hash;
  e.provenance_start_mode = in.provenance_start_mode;
  e.bootstrap_origin_label = in.bootstrap_origin_label;
  e.reward_eligible = in.reward_eligible;
  return e;
}

}  // namespace kestrum::publish_pipeline
