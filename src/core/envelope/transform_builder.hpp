// One transform stage: its input and the unsigned transform envelope built from it.
#pragma once

#include "envelope/models.hpp"

namespace kestrum::envelope {

// The input of a transform stage: the transform envelope's own fields, without what the
// builder derives (the envelope type, the artifact root lists, the C2PA ingredients and
// actions) and the attestations.
struct TransformStageInput : TransformEnvelope {
  static constexpr std::string_view json_name = "TransformStageInput";
  static constexpr auto json_fields() {
    return json::fields_without<&TransformEnvelope::json_fields, "envelope_type", "input_artifact_roots",
                                "output_artifact_roots", "c2pa_ingredients", "c2pa_actions", "attestations">();
  }
};

// Copies the input, derives the artifact root lists, one "inputTo" ingredient per input
// artifact and the single "kestrum.transformed" action; carries the seed attestation.
// Never fails and does not validate.
envelope::TransformEnvelope build_transform_envelope(const TransformStageInput& input, envelope::Attestation seed);

}  // namespace kestrum::envelope
