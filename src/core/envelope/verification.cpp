/*
 * Judges a signed publish envelope aspect by aspect and gathers the outcome in one report. The
 * structure is validated once, and its messages feed both the binding state and the C2PA check.
 * Signatures are checked against a payload recomputed from the envelope itself. A failing aspect
 * does not stop the later ones, and reasons are appended in the order the checks run.
 */
#include "envelope/verification.hpp"

#include "codec/unicode.hpp"
#include "envelope/validation.hpp"

namespace kestrum::verification {

Result<VerificationMode> parse_verification_mode(std::string_view text) {
  if (text == "sampled") return VerificationMode::Sampled;
  if (text == "full") return VerificationMode::Full;
  return fail(KestrumError::validation("parse verification mode", "mode must be 'sampled' or 'full'"));
}

namespace {

// Passes only if each attestation names the envelope's key and verifies over the payload. It
// returns at the first failure, so it adds at most one reason.
VerificationState check_signatures(const envelope::PublishEnvelope& e, const std::string& payload,
                                   std::vector<std::string>& reasons) {
  if (e.attestations.empty()) {
    reasons.push_back("missing attestations");
    return VerificationState::Failed;
  }
  // All key ids are compared before any signature is verified, so a mismatch in the second
  // attestation is reported even if the first has a bad signature. The match also matters to
  // check_trust, which looks up only the envelope's key id.
  for (const auto& a : e.attestations) {
    if (a.key_id != e.key_id) {
      reasons.push_back("attestation key_id must match envelope key_id");
      return VerificationState::Failed;
    }
  }
  for (const auto& a : e.attestations) {
    if (!envelope::verify_attestation(a, as_bytes(payload))) {
      reasons.push_back("invalid attestation signature");
      return VerificationState::Failed;
    }
  }
  return VerificationState::Passed;
}

VerificationState check_trust(const envelope::PublishEnvelope& e, const trust::TrustPolicy& policy,
                              std::vector<std::string>& reasons) {
  switch (trust::trust_status(policy, e.key_id)) {
    case trust::TrustStatus::Trusted: return VerificationState::Passed;
    case trust::TrustStatus::Revoked: reasons.push_back("key is revoked"); return VerificationState::Failed;
    case trust::TrustStatus::Untrusted: break;
  }
  reasons.push_back("key is untrusted");
  return VerificationState::Failed;
}

VerificationState check_lineage(const envelope::PublishEnvelope& e, std::vector<std::string>& reasons) {
  if (e.lineage_refs.empty()) {
    reasons.push_back("missing lineage refs");
    return VerificationState::Failed;
  }
  // This check sees only the publish envelope and no capture envelopes, so this mode fails however
  // many lineage refs are listed.
  if (e.provenance_start_mode == "source_capture") {
    reasons.push_back("source_capture provenance requires verification against source capture lineage envelopes");
    return VerificationState::Failed;
  }
  return VerificationState::Passed;
}

VerificationState check_c2pa(const envelope::PublishEnvelope& e, const envelope::Messages& structure,
                             std::vector<std::string>& reasons) {
  // All four fields must be unset to skip the check. A single action is enough to start it, and it
  // then fails for want of an ingredient.
  if (codec::is_blank_option(e.c2pa_manifest_ref) && codec::is_blank_option(e.c2pa_manifest_hash) &&
      e.c2pa_ingredients.empty() && e.c2pa_actions.empty())
    return VerificationState::NotEvaluated;
  // Adds no reason, because the caller has already copied each structural message into the
  // reasons.
  for (const auto& message : structure)
    if (message.find("c2pa_") != std::string::npos || message.find("C2PA") != std::string::npos)
      return VerificationState::Failed;
  if (e.c2pa_ingredients.empty()) {
    reasons.push_back("C2PA interop requires at least one ingredient");
    return VerificationState::Failed;
  }
  if (e.c2pa_actions.empty()) {
    reasons.push_back("C2PA interop requires at least one action");
    return VerificationState::Failed;
  }
  return VerificationState::Passed;
}

}  // namespace

VerificationReport verify_publish_envelope(const envelope::PublishEnvelope& e, VerificationMode mode,
                                           const trust::TrustPolicy& policy) {
  VerificationReport r;
  r.mode = mode;
  envelope::Messages structure = envelope::validate(e);
  for (const auto& message : structure) r.reasons.push_back("invalid envelope: " + message);
  const std::string payload = envelope::canonical_attestation_payload(e);
  r.signature_state = check_signatures(e, payload, r.reasons);
  r.trust_state = check_trust(e, policy, r.reasons);
  r.binding_state = structure.empty() ? VerificationState::Passed : VerificationState::Failed;
  // In Sampled mode the state keeps its NotEvaluated default. In Full mode it depends only on the
  // policy id, and a blank id gives two reasons: the structural one and this one.
  if (mode == VerificationMode::Full) {
    if (codec::is_blank(e.verification_policy_id)) {
      r.reasons.push_back("missing verification policy id");
      r.reproducibility_state = VerificationState::Failed;
    } else {
      r.reproducibility_state = VerificationState::Passed;
    }
  }
  r.lineage_state = check_lineage(e, r.reasons);
  r.c2pa_interop_state = check_c2pa(e, structure, r.reasons);
  return r;
}

}  // namespace kestrum::verification
