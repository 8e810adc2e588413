/*
 * Turns the outcome of a release check into a table of named states and a statement of what the
 * result rests on. The trust step settles which log root the caller can rely on, from a given
 * root, a pinned key or both, and records that basis in structured form and as one line of text.
 * The row builders copy the states of finished reports into tables in a fixed order. A separate
 * pass gives unevaluated rows a reason, and the verdict is then a plain test over the rows. Areas
 * are matched by their name strings, so a renamed row silently loses its note and no longer
 * satisfies a requirement.
 */
#include "release/verdict.hpp"

#include <algorithm>

#include "codec/hex.hpp"
#include "envelope/attestation.hpp"

namespace kestrum::release {

namespace {

using verification::VerificationState;

// Why an area is left NotEvaluated when nothing more particular was said.
std::string_view usual_note(std::string_view area) {
  // Matched on the exact row name. A name with no entry here still gets the generic text at the
  // end, so the result is never empty.
  if (area == "reproducibility_state")
    return "not evaluated: a check of a delivery does not rebuild the release from its sources";
  if (area == "storage_state")
    return "not evaluated: a check of a delivery does not look at where the release is stored";
  if (area == "trust_state") return "not evaluated: no key was pinned; the log root you gave is what is trusted";
  if (area == "checkpoint_state")
    return "not evaluated: nothing you trust vouched for a log root to check the checkpoint against";
  if (area == "files_state" || area == "file_state") return kNotComparedNote;
  if (area == "statement_state") return "not read: no statement is signed by a key you trust";
  if (area == "c2pa_interop_state") return "not evaluated: the envelope carries no C2PA data";
  if (area == "proof_log_state") return "not evaluated: the release is not anchored yet (kestrum anchor)";
  return "not evaluated";
}

// The key of the first signature over the checkpoint that verifies, if any.
std::optional<std::string> checkpoint_signer(const checkpoint::CheckpointManifest& manifest) {
  // The payload is built once because every signature in the bundle is checked over the same
  // canonical bytes. An entry that does not parse or verify is skipped, so one bad entry does not
  // hide a later good one.
  const std::string payload = checkpoint::canonical_checkpoint_manifest_payload_bytes(manifest);
  for (const auto& entry : manifest.checkpoint_signature_bundle) {
    auto attestation = json::from_json<envelope::Attestation>("checkpoint signature", entry);
    if (attestation && envelope::verify_attestation(*attestation, as_bytes(payload))) return attestation->key_id;
  }
  return std::nullopt;
}

}  // namespace

// Without a pinned key the given root is taken as it is and the trust state stays NotEvaluated.
// With one, the root must come from what the key vouched for, and a given root can only confirm
// it.
Trusted resolve_trust(const checkpoint::CheckpointManifest& manifest, std::string_view dataset_id,
                      std::string_view version, const std::optional<Hash32>& given_root,
                      std::optional<std::string_view> pinned_key, const std::vector<KeyHandover>& handovers,
                      std::vector<std::string>& reasons) {
  Trusted out;
  out.root = given_root;
  if (given_root) out.basis.given_root = codec::hex_encode(*given_root);
  if (!pinned_key) {
    // Only reported, never trusted: this signer was found in the manifest itself, so it changes
    // neither the root nor the trust state.
    out.basis.signed_by = checkpoint_signer(manifest);
  } else {
    out.basis.pinned_key = std::string(*pinned_key);
    auto vouched = vouched_root(manifest, dataset_id, version, *pinned_key, handovers, out.trust, reasons);
    if (!vouched) {
      // Drops the given root copied in above. A caller who pinned a key must not fall back to the
      // root alone when the key vouches for nothing.
      out.root.reset();
    } else if (given_root && *given_root != vouched->root) {
      // Overrides the state that the vouching step left, since the two inputs contradict each
      // other. Signer and hand-overs stay unset, which makes the basis text empty.
      out.trust = VerificationState::Failed;
      reasons.push_back("the pinned key signed another log root than the one given");
      out.root.reset();
    } else {
      out.root = vouched->root;
      out.basis.signed_by = vouched->signed_by;
      for (const KeyHandover* h : vouched->followed)
        out.basis.handovers.push_back(
            {h->from_key_id, h->to_key_id.value_or(""), h->handed_over_at, h->effective_from});
    }
  }
  // Must follow the branches above, which may replace or clear the root, and must precede the
  // text, which is composed from the finished basis.
  if (out.root) out.basis.log_root = codec::hex_encode(*out.root);
  out.basis.text = describe(out.basis);
  return out;
}

// The wording depends on which fields are set. With K1 pinned and hand-overs K1 to K2 and K2 to
// K3, it reads "signed by K3, handed over from your pinned key K1 to K2 on T1 (from version 4),
// then from K2 on T2 (from version 7)".
std::string describe(const TrustBasis& basis) {
  std::string text;
  if (basis.pinned_key) {
    // A pinned key that vouched for nothing is no basis for anything.
    if (!basis.signed_by) return text;
    text = "signed by ";
    if (basis.handovers.empty()) {
      text += "your pinned key " + *basis.signed_by;
    } else {
      text += *basis.signed_by;
      for (size_t i = 0; i < basis.handovers.size(); ++i) {
        const auto& h = basis.handovers[i];
        text += i == 0 ? ", handed over from your pinned key " + h.from_key_id : ", then from " + h.from_key_id;
        // The last hand-over leaves out its target, because that key already opens the sentence as
        // the signer.
        if (i + 1 < basis.handovers.size()) text += " to " + h.to_key_id;
        text += " on " + h.handed_over_at + " (from version " + h.effective_from + ")";
      }
    }
    if (basis.log_root) text += "; log root " + *basis.log_root;
    return text;
  }
  // With neither a key nor a root the text stays empty, even if a checkpoint signer was found.
  if (basis.given_root) {
    text = "against the log root you gave, " + *basis.given_root;
    if (basis.signed_by) text += "; checkpoint signed by " + *basis.signed_by;
  }
  return text;
}

// A Failed row sinks the verdict whether or not it is required, while a NotEvaluated row does so
// only when required. With only signature_state required, a NotEvaluated storage_state is accepted
// but a Failed one is not.
bool verifies(const std::vector<StateRow>& rows, std::initializer_list<std::string_view> required) {
  for (const auto& row : rows) {
    if (row.state == VerificationState::Failed) return false;
    if (row.state != VerificationState::Passed &&
        std::find(required.begin(), required.end(), row.name) != required.end())
      return false;
  }
  // A required area that is not in the table at all was not checked.
  return std::all_of(required.begin(), required.end(), [&](std::string_view name) {
    return std::any_of(rows.begin(), rows.end(), [&](const StateRow& row) { return row.name == name; });
  });
}

void explain_not_evaluated(std::vector<StateRow>& rows) {
  // A note that is already set is kept, so callers put their more particular reasons in first.
  for (auto& row : rows)
    if (row.state == VerificationState::NotEvaluated && !row.note) row.note = std::string(usual_note(row.name));
}

std::vector<StateRow> delivery_rows(const delivery::DeliveryProofVerificationReport& r,
                                    std::string_view content_name) {
  return {area("package_state", r.package_state),
          area("signature_state", r.signature_state),
          area("trust_state", r.trust_state),
          area("binding_state", r.binding_state),
          area("reproducibility_state", r.reproducibility_state),
          area("lineage_state", r.lineage_state),
          area(content_name, r.content_state),
          area("checkpoint_state", r.checkpoint_state),
          area("storage_state", r.storage_state)};
}

std::vector<StateRow> report_rows(const verification::VerificationReport& report) {
  std::vector<StateRow> rows = {area("signature_state", report.signature_state),
                                area("trust_state", report.trust_state),
                                area("binding_state", report.binding_state),
                                area("reproducibility_state", report.reproducibility_state),
                                area("lineage_state", report.lineage_state),
                                area("c2pa_interop_state", report.c2pa_interop_state),
                                area("storage_state", report.storage_state),
                                area("proof_log_state", report.proof_log_state)};
  // These release-time notes must be set before the general pass below, which would otherwise fill
  // in the wording meant for delivery checks.
  for (auto& row : rows) {
    // At release time nothing has been delivered or anchored yet.
    if (row.state != VerificationState::NotEvaluated) continue;
    if (row.name == "storage_state")
      row.note = "not evaluated: the release is not stored anywhere yet (kestrum publish reads back every object it "
                 "uploads)";
    if (row.name == "reproducibility_state") row.note = "not evaluated: sampled verification does not ask for it";
  }
  explain_not_evaluated(rows);
  return rows;
}

}  // namespace kestrum::release
