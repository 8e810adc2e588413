// The publication of one dataset version: its input and the unsigned publish envelope
// built from it.
#pragma once

#include "envelope/models.hpp"

namespace kestrum::envelope {

// The input of a publication: the publish envelope's own fields, without what the
// builder adds (the envelope type and the attestations).
struct PublishInput : PublishEnvelope {
  static constexpr std::string_view json_name = "PublishInput";
  static constexpr auto json_fields() {
    return json::fields_without<&PublishEnvelope::json_fields, "envelope_type", "attestations">();
  }
};

// Copies the input; when the input brings no ingredients, one "inputTo" ingredient per
// input ref; when it brings no actions, one "kestrum.published" action. Carries the
// seed attestation. Never fails and does not validate.
envelope::PublishEnvelope build_publish_envelope(const PublishInput& input, envelope::Attestation seed);

}  // namespace kestrum::envelope
