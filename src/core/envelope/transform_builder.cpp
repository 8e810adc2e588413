/*
 * Turns one stage's input into an envelope that carries only a seed attestation, deriving root
 * lists and C2PA entries from the artifacts and stage fields.
 */
#include "envelope/transform_builder.hpp"

namespace kestrum::envelope {

envelope::TransformEnvelope build_transform_envelope(const TransformStageInput& in, envelope::Attestation seed) {
  TransformEnvelope e = in;
  e.envelope_type = envelope::TransformEnvelope::kind;
  // Roots are appended in artifact order, so root i belongs to artifact i and the lengths match,
  // provided the input's own root lists start empty.
  for (const auto& a : in.input_artifacts) {
    e.input_artifact_roots.push_back(a.content_root_hash);
    c2pa::C2paIngredient ingredient;
    ingredient.relationship = "inputTo";
    ingredient.artifact_id = a.artifact_id;
    ingredient.artifact_ref = a.artifact_ref;
    e.c2pa_ingredients.push_back(std::move(ingredient));
  }
  for (const auto& a : in.output_artifacts) e.output_artifact_roots.push_back(a.content_root_hash);
  e.c2pa_actions.push_back(c2pa::C2paAction{
      .action = "kestrum.transformed",
      .when = in.issued_at,
      .software_agent = in.toolchain,
      .parameters_ref = in.parameters_ref,
      .parameters_hash = in.parameters_hash,
      .description = in.transform_stage,
  });
  e.attestations = {std::move(seed)};
  return e;
}

}  // namespace kestrum::envelope
