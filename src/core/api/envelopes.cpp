/*
 * Builds signed capture, transform and publish envelopes from JSON input, and verifies publish
 * envelopes under a trust policy. Each builder parses its input, then passes it with a
 * stage-specific build function to one shared template that signs, validates and serializes. An
 * envelope that fails validation is therefore not returned, even though it has already been
 * signed. Verification parses the envelope, mode and policy in that order and returns a report.
 */
#include "api/envelopes.hpp"

#include "envelope/attestation.hpp"
#include "envelope/capture_builder.hpp"
#include "envelope/publish_builder.hpp"
#include "envelope/signing.hpp"
#include "envelope/transform_builder.hpp"
#include "envelope/trust.hpp"
#include "envelope/validation.hpp"
#include "envelope/verification.hpp"

namespace kestrum::api {

namespace {

// Signs an envelope built from `input`, validates it under `context`, and writes it.
template <class Input, class Build>
Result<std::string> sign_validate_and_write(Input input, std::string_view signer_id, std::string_view signing_key_hex,
                                            std::string_view signed_at, std::string_view context, Build build) {
  // `build` is the stage's own step: it receives the input and an attestation seed. Signer id, key
  // and signing time are handled the same way for every stage.
  auto envelope = envelope::build_signed_envelope(std::move(input), signer_id, signing_key_hex, signed_at, build);
  if (!envelope) return fail(std::move(envelope.error()));
  // Runs on the finished, signed envelope, so the check covers exactly what is serialized next.
  // The context text tells the caller which kind of envelope failed.
  if (auto valid = envelope::validate_envelope(*envelope, context); !valid) return fail(std::move(valid.error()));
  return json::to_json(*envelope);
}

}  // namespace

Result<std::string> key_id_from_signing_key_hex(std::string_view signing_key_hex) {
  return envelope::key_id_from_signing_key_hex(signing_key_hex);
}

Result<std::string> build_capture_envelope_json(std::string_view session_input_json, std::string_view messages_json,
                                                std::string_view signer_id, std::string_view signing_key_hex,
                                                std::string_view signed_at) {
  // The messages are parsed before the session input, although they come second in the parameter
  // list; with both malformed, the error is about the segments.
  auto segments = json::from_json<std::vector<envelope::CapturedSegment>>("parse captured segments", messages_json);
  if (!segments) return fail(std::move(segments.error()));
  auto session = json::from_json<envelope::CaptureSessionInput>("parse capture session input", session_input_json);
  if (!session) return fail(std::move(session.error()));
  // The template passes a single input to the builder, but a capture needs two. The session
  // travels as that input and the lambda brings in the segments.
  return sign_validate_and_write(std::move(*session), signer_id, signing_key_hex, signed_at,
                                 "validate capture envelope",
                                 [&](const envelope::CaptureSessionInput& in, envelope::Attestation seed) {
                                   // The segments are captured by reference, which holds because
                                   // they live in the enclosing function until the whole call has
                                   // returned.
                                   return envelope::build_capture_envelope(in, *segments, std::move(seed));
                                 });
}

Result<std::string> build_transform_envelope_json(std::string_view transform_input_json, std::string_view signer_id,
                                                  std::string_view signing_key_hex, std::string_view signed_at) {
  auto input = json::from_json<envelope::TransformStageInput>("parse transform input", transform_input_json);
  if (!input) return fail(std::move(input.error()));
  // The transform builder needs nothing beyond the input and the seed, so it is passed directly,
  // with no lambda.
  return sign_validate_and_write(std::move(*input), signer_id, signing_key_hex, signed_at,
                                 "validate transform envelope", envelope::build_transform_envelope);
}

Result<std::string> build_publish_envelope_json(std::string_view publish_input_json, std::string_view signer_id,
                                                std::string_view signing_key_hex, std::string_view signed_at) {
  auto input = json::from_json<envelope::PublishInput>("parse publish input", publish_input_json);
  if (!input) return fail(std::move(input.error()));
  return sign_validate_and_write(std::move(*input), signer_id, signing_key_hex, signed_at,
                                 "validate publish envelope", envelope::build_publish_envelope);
}

Result<std::string> verify_publish_envelope_json(std::string_view publish_envelope_json, std::string_view mode,
                                                 std::string_view trust_policy_json) {
  auto envelope = json::from_json<envelope::PublishEnvelope>("parse publish envelope", publish_envelope_json);
  if (!envelope) return fail(std::move(envelope.error()));
  // An unknown mode is refused before the policy is parsed, so a bad mode hides a bad policy.
  auto parsed_mode = verification::parse_verification_mode(mode);
  if (!parsed_mode) return fail(std::move(parsed_mode.error()));
  auto policy = json::from_json<trust::TrustPolicy>("parse trust policy", trust_policy_json);
  if (!policy) return fail(std::move(policy.error()));
  // Errors from this function mean input that could not be parsed. What the verification itself
  // finds goes into the returned JSON, so a caller must read the report and not take a successful
  // Result as a pass.
  return json::to_json(verification::verify_publish_envelope(*envelope, *parsed_mode, *policy));
}

}  // namespace kestrum::api
