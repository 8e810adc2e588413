/*
 * Builds the signed provenance bundle of a dataset release. The source manifest is hashed first;
 * its hash goes into a signed transform envelope, whose lineage reference goes into a signed
 * checkpoint manifest, whose hash and log root go into a signed publish envelope. Each stage needs
 * the finished one before it, so the order is fixed. In incremental mode an earlier bundle is
 * checked in full and placed at the head of the lineage. The checks of an earlier bundle recompute
 * what the building steps wrote, so a change to one side has to be matched in the other.
 */
#include "dataset/workflows.hpp"

#include <algorithm>

#include "codec/hex.hpp"
#include "crypto/blake3.hpp"
#include "envelope/signing.hpp"
#include "envelope/validation.hpp"
#include "json/value.hpp"
#include "envelope/publish_builder.hpp"
#include "envelope/transform_builder.hpp"

namespace kestrum::dataset {

namespace {

using verification::VerificationState;

// The same text goes into the transform and the publish envelope, so the two agree on how the
// release began.
std::string mode_text(WorkflowMode mode) {
  return mode == WorkflowMode::Bootstrap ? "dataset_bootstrap" : "dataset_incremental";
}

std::string checkpoint_ref(std::string_view dataset_id, std::string_view dataset_version,
                           std::string_view checkpoint_id) {
  return "checkpoint://" + std::string(dataset_id) + "/" + std::string(dataset_version) + "/" +
         std::string(checkpoint_id);
}

std::string hex_blake3(std::string_view text) {
  return codec::hex_encode(crypto::blake3(as_bytes(text)));
}

// What the prior bundle contributes to the new release once it has been checked.
struct PriorLink {
  // Also stands as the reference of `artifact`, so the new transform's input list and its input
  // record name the same place.
  std::string store_ref;
  envelope::ArtifactRecord artifact;
  std::string lineage_ref;
  // The prior publish envelope as JSON text, ready to stand in the new bundle's lineage.
  std::string lineage_envelope;
  std::string checkpoint_ref;
};

// Signature, trust, binding and lineage must have passed outright. The other four are refused only
// when they failed, so a state that is neither passed nor failed is enough for them.
bool accepted(const verification::VerificationReport& r) {
  auto passed = [](VerificationState s) { return s == VerificationState::Passed; };
  auto not_failed = [](VerificationState s) { return s != VerificationState::Failed; };
  return passed(r.signature_state) && passed(r.trust_state) && passed(r.binding_state) && passed(r.lineage_state) &&
         not_failed(r.reproducibility_state) && not_failed(r.c2pa_interop_state) && not_failed(r.storage_state) &&
         not_failed(r.proof_log_state);
}

// Every check of the prior bundle, in order; the reasons of all failures together.
Result<PriorLink> check_prior_bundle(const DatasetProvenanceBundle& p, const DatasetWorkflowCommonInput& common) {
  const auto& pe = p.publish_envelope;
  const auto& pm = p.checkpoint_manifest;
  // Success is decided by this list being empty at the end, so each check that refuses the bundle
  // has to add a reason. The checks carry on after a failure, and the caller sees all the problems
  // at once.
  std::vector<std::string> reasons;

  for (const auto& m : envelope::validate(pe)) reasons.push_back("invalid prior publish envelope: " + m);
  auto report = verification::verify_publish_envelope(pe, common.verification_mode, common.trust_policy);
  if (!accepted(report)) {
    // A refused report may carry no reasons of its own; without this line the refusal would be
    // lost.
    if (report.reasons.empty()) {
      reasons.push_back("prior publish envelope failed verification");
    } else {
      reasons.insert(reasons.end(), report.reasons.begin(), report.reasons.end());
    }
  }
  if (auto valid = checkpoint::validate_checkpoint_manifest(pm); !valid)
    reasons.push_back("invalid prior checkpoint manifest: " + valid.error().display());
  // The reference is rebuilt from the envelope's dataset and version and the manifest's checkpoint
  // id, so a manifest paired with another release's envelope shows up here.
  if (checkpoint_ref(pe.dataset_id, pe.dataset_version, pm.checkpoint_id) != p.checkpoint_manifest_ref)
    reasons.push_back("prior checkpoint manifest ref does not match recomputed ref");
  if (pe.checkpoint_manifest_ref != p.checkpoint_manifest_ref)
    reasons.push_back("prior publish envelope checkpoint_manifest_ref does not match prior bundle");
  // One recomputed hash is held against two stored copies, the bundle's and the envelope's, so
  // neither is taken on the word of the other.
  std::string binding = codec::hex_encode(checkpoint::compute_checkpoint_binding_hash(pm));
  if (binding != p.checkpoint_manifest_hash)
    reasons.push_back("prior checkpoint manifest hash does not match recomputed hash");
  if (pe.checkpoint_manifest_hash != binding)
    reasons.push_back("prior publish envelope checkpoint_manifest_hash does not match recomputed hash");
  // Builds a second manifest from the stored parts just to get its log root; nothing else of it is
  // used. It has to be given the same arguments as when the manifest was first built, including
  // the empty fourth one.
  auto rebuilt =
      checkpoint::build_checkpoint_manifest(pm.checkpoint_id, pm.checkpoint_time_window, pm.prior_checkpoint_ref, {},
                                            pm.published_artifacts, pm.lineage_refs);
  if (rebuilt.checkpoint_log_root_hash != pm.checkpoint_log_root_hash)
    reasons.push_back("prior checkpoint log root does not match recomputed root");
  if (pe.checkpoint_id != pm.checkpoint_id)
    reasons.push_back("prior publish envelope checkpoint_id does not match checkpoint manifest");
  if (pe.checkpoint_log_root_hash != pm.checkpoint_log_root_hash)
    reasons.push_back("prior publish envelope checkpoint_log_root_hash does not match checkpoint manifest");

  // Stays null when the id is not found, and that case adds a reason, so the return at the end,
  // which dereferences it, is reached only with an artifact in hand.
  const checkpoint::CheckpointArtifact* primary = nullptr;
  for (const auto& a : pe.published_artifacts) {
    if (a.artifact_id == pe.primary_artifact_id) {
      primary = &a;
      break;
    }
  }
  if (!primary) {
    reasons.push_back(
        "invalid prior publish envelope primary artifact: dataset workflow primary artifact: publish_envelope "
        "primary_artifact_id not found in published_artifacts");
  } else if (std::find(pe.output_refs.begin(), pe.output_refs.end(), p.store_ref) == pe.output_refs.end()) {
    reasons.push_back("prior store_ref is not present in prior publish envelope output_refs");
  }

  // Computed once, as all the signatures cover the same bytes. The manifest already holds its
  // signatures here but did not when it was signed, so the payload must come out the same in both
  // states.
  std::string payload = checkpoint::canonical_checkpoint_manifest_payload_bytes(pm);
  for (size_t i = 0; i < pm.checkpoint_signature_bundle.size(); ++i) {
    std::string prefix = "checkpoint_signature_bundle[" + std::to_string(i) + "]";
    auto a = json::from_json<envelope::Attestation>("dataset workflow checkpoint signature",
                                                    pm.checkpoint_signature_bundle[i]);
    if (!a) {
      reasons.push_back(prefix + " is not a valid attestation");
      // Without a parsed attestation there is no signature or key id to check, so the loop goes on
      // to the next entry.
      continue;
    }
    if (!envelope::verify_attestation(*a, as_bytes(payload)))
      reasons.push_back(prefix + " has an invalid signature");
    // The key's standing is judged apart from the signature: an entry with a bad signature by a
    // revoked key gives two reasons.
    switch (trust::trust_status(common.trust_policy, a->key_id)) {
      case trust::TrustStatus::Revoked: reasons.push_back(prefix + " key is revoked"); break;
      case trust::TrustStatus::Untrusted: reasons.push_back(prefix + " key is untrusted"); break;
      case trust::TrustStatus::Trusted: break;
    }
  }

  if (!reasons.empty())
    return fail(KestrumError::validation_list("validate prior dataset provenance bundle", std::move(reasons)));
  // The record pairs the primary artifact's id and content hash with the bundle's store_ref, which
  // was found among the envelope's output_refs above.
  return PriorLink{
      .store_ref = p.store_ref,
      .artifact = {primary->artifact_id, p.store_ref, primary->content_root_hash},
      .lineage_ref = envelope::lineage_ref(pe),
      .lineage_envelope = json::to_json(pe),
      .checkpoint_ref = p.checkpoint_manifest_ref,
  };
}

// Builds an envelope from `input` with the seed of `key`, signs its canonical payload
// and installs the attestation. Fails only when the key's token does.
template <class Input, class Build>
auto sign_with(const envelope::SigningKey& key, const DatasetWorkflowCommonInput& c, const Input& input, Build build)
    -> Result<decltype(build(input, envelope::Attestation{}))> {
  auto env = build(input, envelope::prepare_seed_attestation(c.signer_id, key, c.signed_at));
  std::string payload = envelope::canonical_attestation_payload(env);
  auto attestation = key.attest(c.signer_id, c.signed_at, as_bytes(payload));
  if (!attestation) return fail(std::move(attestation.error()));
  envelope::apply_attestation(env, std::move(*attestation));
  return env;
}

template <class Envelope>
Result<void> validate_as(const Envelope& env, std::string_view context) {
  return envelope::validate_envelope(env, context);
}

}  // namespace

// Converts the workflow's input to the plain artifact type that both the checkpoint manifest and
// the publish envelope list.
checkpoint::CheckpointArtifact checkpoint_artifact(const DatasetPublishedArtifactInput& a) {
  return a;
}

// Flattens the attestations in the order of the envelopes: a prior release with one attestation
// and a transform with one give two texts, the prior's first. The lists are borrowed through
// pointers and must still be alive here; the result holds text of its own.
TextList lineage_signature_bundle(const std::vector<const std::vector<envelope::Attestation>*>& lineage_attestations) {
  TextList bundle;
  for (const auto* attestations : lineage_attestations)
    for (const auto& a : *attestations) bundle.push_back(json::to_json_sorted_keys(a));
  return bundle;
}

Result<DatasetProvenanceBundle> build_bundle(DatasetWorkflowCommonInput c, WorkflowMode mode,
                                             std::optional<std::string> bootstrap_origin_label,
                                             std::optional<DatasetProvenanceBundle> prior_bundle) {
  if (auto bindings = check_hard_bindings(c); !bindings) return fail(std::move(bindings.error()));
  // 2. Source manifest.
  dataset::SourceManifest source{
      .manifest_id = c.source_manifest_id,
      .manifest_created_at = c.issued_at,
      .source_dataset_id = c.source_dataset_id,
      .source_files = std::move(c.source_files),
      .source_file_count = 0,
      .source_root_hash = "",
  };
  // Count and root are both taken from the list just moved in, so the validation below can fail
  // only on the fields of an entry.
  source.source_file_count = source.source_files.size();
  source.source_root_hash = codec::hex_encode(dataset::compute_source_root_hash(source.source_files));
  if (auto valid = dataset::validate_source_manifest(source); !valid) return fail(std::move(valid.error()));
  // Covers the manifest's whole JSON, unlike source_root_hash, which covers just the file lines.
  // It must be computed before `source` is moved into the call below.
  const std::string hash = hex_blake3(json::to_json(source));
  return build_bundle_from(std::move(c), SourceStart{std::move(source), hash}, mode, std::move(bootstrap_origin_label),
                           std::move(prior_bundle));
}

// build_bundle runs this before it hashes the sources; build_bundle_from does not repeat it.
Result<void> check_hard_bindings(const DatasetWorkflowCommonInput& c) {
  // 1. Hard bindings of the released artifact.
  std::vector<std::string> binding_problems;
  c2pa::validate_c2pa_hard_bindings("published_artifact.c2pa_hard_bindings", c.published_artifact.c2pa_hard_bindings,
                                    binding_problems);
  if (!binding_problems.empty())
    return fail(KestrumError::validation_list("validate dataset published artifact", std::move(binding_problems)));
  return {};
}

// Takes the manifest and its hash as they are given, neither validating nor recomputing them, so a
// caller that has them already can start here.
Result<DatasetProvenanceBundle> build_bundle_from(DatasetWorkflowCommonInput c, SourceStart start, WorkflowMode mode,
                                                  std::optional<std::string> bootstrap_origin_label,
                                                  std::optional<DatasetProvenanceBundle> prior_bundle) {
  // Refers into `c` and is read until the final return, so `c` must not be moved from as a whole
  // in this function.
  const auto& pa = c.published_artifact;
  dataset::SourceManifest source = std::move(start.manifest);
  // 3. The references that start the lineage.
  const std::string source_manifest_ref = "manifest://" + c.source_manifest_id;
  const std::string source_manifest_hash = std::move(start.manifest_hash);
  // input_refs and input_artifacts grow in step: the source comes first, then the prior release's
  // store if one is linked.
  TextList input_refs{"source://" + c.source_dataset_id};
  std::vector<envelope::ArtifactRecord> input_artifacts{
      {"source-manifest", source_manifest_ref, source.source_root_hash}};
  // These three lists run in parallel, one entry per lineage envelope, oldest first. With a prior
  // release they end with two entries, without one they end with just the transform.
  TextList lineage_refs;
  TextList lineage_envelopes;
  std::vector<const std::vector<envelope::Attestation>*> lineage_attestations;  // of each lineage envelope
  // Stays empty unless a prior release is linked; otherwise it ties the new checkpoint manifest to
  // the earlier one.
  std::optional<std::string> prior_checkpoint_ref;

  // 4. The prior release, checked and linked in.
  if (mode == WorkflowMode::Incremental && prior_bundle) {
    // A refused prior bundle ends the build before the key is decoded or anything is signed.
    auto link = check_prior_bundle(*prior_bundle, c);
    if (!link) return fail(std::move(link.error()));
    input_refs.push_back(link->store_ref);
    input_artifacts.push_back(link->artifact);
    lineage_refs.push_back(link->lineage_ref);
    lineage_envelopes.push_back(std::move(link->lineage_envelope));
    // Points into the prior_bundle parameter, which is not moved from and lives until the function
    // returns.
    lineage_attestations.push_back(&prior_bundle->publish_envelope.attestations);
    prior_checkpoint_ref = link->checkpoint_ref;
  }

  // 5. Transform envelope. The signing key is decoded here, at its first use.
  auto key = envelope::SigningKey::decode(c.signing_key_hex);
  if (!key) return fail(std::move(key.error()));
  envelope::TransformStageInput stage;
  // The copy comes before the assignments, so where both set a field the value assigned below
  // stands.
  json::copy_same_named_fields(c, stage);
  stage.subject_id = c.transform_subject_id;
  stage.input_refs = input_refs;
  stage.output_refs = {pa.artifact_ref};
  stage.input_artifacts = input_artifacts;
  stage.output_artifacts = {{pa.artifact_id, pa.artifact_ref, pa.content_root_hash}};
  stage.provenance_start_mode = mode_text(mode);
  stage.source_manifest_ref = source_manifest_ref;
  stage.source_manifest_hash = source_manifest_hash;
  stage.source_root_hash = source.source_root_hash;
  stage.key_id = key->key_id();
  auto signed_transform = sign_with(*key, c, stage, envelope::build_transform_envelope);
  if (!signed_transform) return fail(std::move(signed_transform.error()));
  auto transform = std::move(*signed_transform);
  // Validated after signing, so that the attestation is in place, and before its reference enters
  // the lineage.
  if (auto valid = validate_as(transform, "validate dataset transform envelope"); !valid)
    return fail(std::move(valid.error()));
  lineage_refs.push_back(envelope::lineage_ref(transform));
  lineage_envelopes.push_back(json::to_json(transform));
  // A pointer into the local envelope: the signatures have to be collected before `transform` is
  // moved into the bundle.
  lineage_attestations.push_back(&transform.attestations);

  // 6. Checkpoint manifest, signed.
  auto artifact = checkpoint_artifact(pa);
  auto manifest = checkpoint::build_checkpoint_manifest(c.checkpoint_id, c.checkpoint_time_window, prior_checkpoint_ref,
                                                        {}, {artifact}, lineage_refs);
  // The payload is taken before the signature is stored, and no field set earlier may change
  // afterwards, or a later release would find the signature invalid.
  std::string manifest_payload = checkpoint::canonical_checkpoint_manifest_payload_bytes(manifest);
  auto manifest_attestation = key->attest(c.signer_id, c.signed_at, as_bytes(manifest_payload));
  if (!manifest_attestation) return fail(std::move(manifest_attestation.error()));
  // Stored as JSON text, which check_prior_bundle parses back into an attestation.
  manifest.checkpoint_signature_bundle = {json::to_json(*manifest_attestation)};
  if (auto valid = checkpoint::validate_checkpoint_manifest(manifest); !valid) return fail(std::move(valid.error()));
  const std::string manifest_ref = checkpoint_ref(c.dataset_id, c.dataset_version, c.checkpoint_id);
  // Computed on the manifest in its final, signed form, the form in which a later release
  // recomputes it.
  const std::string manifest_hash = codec::hex_encode(checkpoint::compute_checkpoint_binding_hash(manifest));

  // 7. Publish envelope and its report.
  envelope::PublishInput publish_input;
  json::copy_same_named_fields(c, publish_input);
  publish_input.subject_id = c.publish_subject_id;
  publish_input.input_refs = {pa.artifact_ref};
  // This reference is also the bundle's store_ref. A later release looks for store_ref among these
  // output_refs and refuses the bundle if it is not there.
  publish_input.output_refs = {pa.artifact_ref};
  publish_input.published_artifacts = {artifact};
  // Has to be the id of an artifact in published_artifacts, as a later release searches that list
  // for it.
  publish_input.primary_artifact_id = pa.artifact_id;
  publish_input.checkpoint_manifest_ref = manifest_ref;
  publish_input.checkpoint_manifest_hash = manifest_hash;
  publish_input.checkpoint_log_root_hash = manifest.checkpoint_log_root_hash;
  // By now the list ends with the transform. The publish envelope is not in its own lineage; it
  // enters the lineage of the next release that links to it.
  publish_input.lineage_refs = lineage_refs;
  publish_input.key_id = key->key_id();
  publish_input.provenance_start_mode = mode_text(mode);
  publish_input.bootstrap_origin_label = std::move(bootstrap_origin_label);
  auto signed_publish = sign_with(*key, c, publish_input, envelope::build_publish_envelope);
  if (!signed_publish) return fail(std::move(signed_publish.error()));
  auto publish = std::move(*signed_publish);
  if (auto valid = validate_as(publish, "validate dataset publish envelope"); !valid)
    return fail(std::move(valid.error()));
  // The outcome is recorded and not acted on: a state that did not pass still leaves a bundle, and
  // the caller reads the report. When the bundle later serves as a prior one, its envelope is
  // verified afresh under that release's policy.
  auto report = verification::verify_publish_envelope(publish, c.verification_mode, c.trust_policy);

  // 8, 9. Signatures of the lineage, and the bundle.
  TextList signatures = lineage_signature_bundle(lineage_attestations);
  // The envelopes are moved only now, after their attestations were turned into text and the
  // report was made.
  return DatasetProvenanceBundle{
      .source_manifest = std::move(source),
      .source_manifest_ref = source_manifest_ref,
      .source_manifest_hash = source_manifest_hash,
      .transform_envelope = std::move(transform),
      .checkpoint_manifest = std::move(manifest),
      .checkpoint_manifest_ref = manifest_ref,
      .checkpoint_manifest_hash = manifest_hash,
      .publish_envelope = std::move(publish),
      .verification_report = std::move(report),
      .lineage_envelopes = std::move(lineage_envelopes),
      .signature_bundle = std::move(signatures),
      .store_ref = pa.artifact_ref,
      .snapshot_id = pa.snapshot_id,
      .commit_id = pa.commit_id,
  };
}

Result<delivery::DeliveryProofPackage> build_dataset_delivery_proof_package(
    const DatasetProvenanceBundle& bundle, const content::RangeProofPackage& range_proof_package) {
  // The lineage passed on holds the transform and any prior publish envelope, but not this
  // release's own publish envelope.
  return delivery::build_delivery_proof_package(range_proof_package, bundle.lineage_envelopes,
                                                       bundle.checkpoint_manifest, bundle.signature_bundle);
}

}  // namespace kestrum::dataset
