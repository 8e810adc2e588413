// The publication of one dataset version: its input and the unsigned publish envelope
// built from it.
#pragma once

#include "envelope/models.hpp"

namespace kestrum::envelope {

struct PublishInput {
  Text schema_version;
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
  bool reward_eligible = false;

  static constexpr std::string_view json_name = "PublishInput";
  static constexpr auto json_fields() {
    using I = PublishInput;
    using json::field;
    return std::tuple{field("schema_version", &I::schema_version),
                      field("issued_at", &I::issued_at),
                      field("subject_id", &I::subject_id),
                      field("dataset_id", &I::dataset_id),
                      field("dataset_version", &I::dataset_version),
                      field("input_refs", &I::input_refs),
                      field("output_refs", &I::output_refs),
                      field("published_artifacts", &I::published_artifacts),
                      field("primary_artifact_id", &I::primary_artifact_id),
                      field("checkpoint_manifest_ref", &I::checkpoint_manifest_ref),
                      field("checkpoint_manifest_hash", &I::checkpoint_manifest_hash),
                      field("checkpoint_id", &I::checkpoint_id),
                      field("checkpoint_log_root_hash", &I::checkpoint_log_root_hash),
                      field("lineage_refs", &I::lineage_refs),
                      field("verification_policy_id", &I::verification_policy_id),
                      field("key_id", &I::key_id),
                      field("stac_refs", &I::stac_refs),
                      json::field_default_empty("ogc_refs", &I::ogc_refs),
                      field("c2pa_manifest_ref", &I::c2pa_manifest_ref),
                      field("c2pa_manifest_hash", &I::c2pa_manifest_hash),
                      json::field_default_empty("c2pa_ingredients", &I::c2pa_ingredients),
                      json::field_default_empty("c2pa_actions", &I::c2pa_actions),
                      field("reward_context_ref", &I::reward_context_ref),
                      field("reward_context_hash", &I::reward_context_hash),
                      field("provenance_start_mode", &I::provenance_start_mode),
                      field("bootstrap_origin_label", &I::bootstrap_origin_label),
                      field("reward_eligible", &I::reward_eligible)};
  }
};

// Copies the input; when the input brings no ingredients, one "inputTo" ingredient per
// input ref; when it brings no actions, one "kestrum.published" action. Carries the
// seed attestation. Never fails and does not validate.
envelope::PublishEnvelope build_publish_envelope(const PublishInput& input, envelope::Attestation seed);

}  // namespace kestrum::envelope
