/*
 * Turns a publication's input into an envelope that carries only a seed attestation, filling in
 * C2PA ingredients and actions only where the caller gave none.
 */
#include "envelope/publish_builder.hpp"

namespace kestrum::envelope {

envelope::PublishEnvelope build_publish_envelope(const PublishInput& in, envelope::Attestation seed) {
  PublishEnvelope e = in;
  // Overwrites whatever the input held, since the input's JSON fields leave envelope_type out.
  e.envelope_type = envelope::PublishEnvelope::kind;
  if (e.c2pa_ingredients.empty())
    for (const auto& ref : in.input_refs) e.c2pa_ingredients.push_back(c2pa::input_ref_ingredient(ref));
  if (e.c2pa_actions.empty()) {
    e.c2pa_actions.push_back(c2pa::C2paAction{
        .action = "kestrum.published",
        .when = in.issued_at,
        .software_agent = in.verification_policy_id,
        .parameters_ref = std::nullopt,
        .parameters_hash = std::nullopt,
        .description = in.dataset_id + "/" + in.dataset_version,
    });
  }
  e.attestations = {std::move(seed)};
  return e;
}

}  // namespace kestrum::envelope
