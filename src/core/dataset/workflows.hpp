// Dataset releases: one workflow input becomes a complete signed provenance bundle
// (source manifest, transform envelope, checkpoint manifest, publish envelope and its
// report), standing alone (bootstrap) or continuing a prior bundle (incremental).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "dataset/source_manifest.hpp"
#include "content/c2pa.hpp"
#include "checkpoint/checkpoint.hpp"
#include "content/content.hpp"
#include "delivery/delivery_proofs.hpp"
#include "envelope/attestation.hpp"
#include "envelope/models.hpp"
#include "error.hpp"
#include "json/fields.hpp"
#include "envelope/trust.hpp"
#include "envelope/verification.hpp"

namespace kestrum::dataset {

using envelope::OptText;
using envelope::Text;
using envelope::TextList;

// The released artifact: its checkpoint entry, and where it is stored, its hard bindings
// and the snapshot or commit it comes from.
struct DatasetPublishedArtifactInput : checkpoint::CheckpointArtifact {
  // Where the artifact is stored. The type is plain Text, so an input built in code that leaves it
  // out carries an empty string, while an absent snapshot_id or commit_id stays distinguishable
  // from an empty one.
  Text artifact_ref;
  std::vector<c2pa::C2paHardBinding> c2pa_hard_bindings;
  OptText snapshot_id;
  OptText commit_id;

  static constexpr std::string_view json_name = "DatasetPublishedArtifactInput";
  // Joins the base entry's field list with the four members declared here, base fields first. This
  // tuple is only the pool that json_fields draws from, so its order is not the order listed
  // there. The base list is reused instead of copied, which keeps the names and member pointers of
  // the inherited fields in one place.
  static constexpr auto own_fields() {
    using A = DatasetPublishedArtifactInput;
    return std::tuple_cat(checkpoint::CheckpointArtifact::json_fields(),
                          std::tuple{json::field("artifact_ref", &A::artifact_ref),
                                     json::field_default_empty("c2pa_hard_bindings", &A::c2pa_hard_bindings),
                                     json::field("snapshot_id", &A::snapshot_id),
                                     json::field("commit_id", &A::commit_id)});
  }
  static constexpr auto json_fields() {
    // The names are listed in an order that own_fields cannot give by itself: artifact_ref comes
    // second, between the inherited artifact_id and content_root_hash, and the hard bindings
    // follow the inherited descriptor pair. A new member needs an entry in own_fields and its name
    // here.
    return json::fields_named<&own_fields, "artifact_id", "artifact_ref", "content_root_hash", "media_type",
                              "content_descriptor_ref", "content_descriptor_hash", "c2pa_hard_bindings",
                              "snapshot_id", "commit_id">();
  }
};

// The part of the input that both kinds of release share. The bootstrap and the incremental input
// each embed it whole as `common` and add one member of their own, so a setting added here reaches
// both modes without a second declaration.
struct DatasetWorkflowCommonInput {
  Text schema_version;
  Text issued_at;
  Text signed_at;
  Text signer_id;
  // The signing key as hex text. It is listed in json_fields like the other members, so a
  // serialized form of this input contains the key; the bundle has no member for it. Keep this in
  // mind before writing an input to a log or an error message.
  Text signing_key_hex;
  Text source_manifest_id;
  Text source_dataset_id;
  std::vector<dataset::SourceFileEntry> source_files;
  Text transform_subject_id;
  Text transform_job_id;
  Text transform_stage;
  Text publish_subject_id;
  Text dataset_id;
  Text dataset_version;
  DatasetPublishedArtifactInput published_artifact;
  Text toolchain;
  Text parameters_ref;
  Text parameters_hash;
  Text determinism_profile;
  // Reference and hash are two separate optionals, here and in the optional pairs below, so the
  // type allows one to be set without the other. Rules about setting them together have to be
  // enforced by code that reads them.
  OptText runtime_env_ref;
  OptText runtime_env_hash;
  // The transform spec and the parameters above use plain Text for reference and hash, unlike the
  // runtime, chunking and execution pairs. They have no "absent" state, so a missing value can
  // only show up as empty text.
  Text transform_spec_ref;
  Text transform_spec_hash;
  OptText chunking_profile_ref;
  OptText chunking_profile_hash;
  OptText execution_manifest_ref;
  OptText execution_manifest_hash;
  OptText runtime_manifest_ref;
  OptText runtime_manifest_hash;
  Text checkpoint_id;
  Text checkpoint_time_window;
  Text verification_policy_id;
  // The two reference lists are registered differently in json_fields: stac_refs with the ordinary
  // field helper, ogc_refs with field_default_empty. Making them uniform would change how one of
  // them is treated in JSON.
  TextList stac_refs;
  TextList ogc_refs;
  OptText c2pa_manifest_ref;
  OptText c2pa_manifest_hash;
  OptText reward_context_ref;
  OptText reward_context_hash;
  bool reward_eligible = false;
  trust::TrustPolicy trust_policy;
  // The two initializers, not eligible and Sampled, give an input built in code defined values.
  // Without them a default-initialized struct would hold indeterminate values in these two
  // members.
  verification::VerificationMode verification_mode = verification::VerificationMode::Sampled;

  static constexpr std::string_view json_name = "DatasetWorkflowCommonInput";
  // Each JSON name equals its member name and the entries follow the order of declaration. Nothing
  // ties the tuple to the struct at compile time: a member that is added above but not here still
  // compiles and is simply not part of the listed fields.
  static constexpr auto json_fields() {
    using C = DatasetWorkflowCommonInput;
    using json::field;
    return std::tuple{field("schema_version", &C::schema_version),
                      field("issued_at", &C::issued_at),
                      field("signed_at", &C::signed_at),
                      field("signer_id", &C::signer_id),
                      field("signing_key_hex", &C::signing_key_hex),
                      field("source_manifest_id", &C::source_manifest_id),
                      field("source_dataset_id", &C::source_dataset_id),
                      field("source_files", &C::source_files),
                      field("transform_subject_id", &C::transform_subject_id),
                      field("transform_job_id", &C::transform_job_id),
                      field("transform_stage", &C::transform_stage),
                      field("publish_subject_id", &C::publish_subject_id),
                      field("dataset_id", &C::dataset_id),
                      field("dataset_version", &C::dataset_version),
                      field("published_artifact", &C::published_artifact),
                      field("toolchain", &C::toolchain),
                      field("parameters_ref", &C::parameters_ref),
                      field("parameters_hash", &C::parameters_hash),
                      field("determinism_profile", &C::determinism_profile),
                      field("runtime_env_ref", &C::runtime_env_ref),
                      field("runtime_env_hash", &C::runtime_env_hash),
                      field("transform_spec_ref", &C::transform_spec_ref),
                      field("transform_spec_hash", &C::transform_spec_hash),
                      field("chunking_profile_ref", &C::chunking_profile_ref),
                      field("chunking_profile_hash", &C::chunking_profile_hash),
                      field("execution_manifest_ref", &C::execution_manifest_ref),
                      field("execution_manifest_hash", &C::execution_manifest_hash),
                      field("runtime_manifest_ref", &C::runtime_manifest_ref),
                      field("runtime_manifest_hash", &C::runtime_manifest_hash),
                      field("checkpoint_id", &C::checkpoint_id),
                      field("checkpoint_time_window", &C::checkpoint_time_window),
                      field("verification_policy_id", &C::verification_policy_id),
                      field("stac_refs", &C::stac_refs),
                      json::field_default_empty("ogc_refs", &C::ogc_refs),
                      field("c2pa_manifest_ref", &C::c2pa_manifest_ref),
                      field("c2pa_manifest_hash", &C::c2pa_manifest_hash),
                      field("reward_context_ref", &C::reward_context_ref),
                      field("reward_context_hash", &C::reward_context_hash),
                      field("reward_eligible", &C::reward_eligible),
                      field("trust_policy", &C::trust_policy),
                      field("verification_mode", &C::verification_mode)};
  }
};

// The result of one release and also the starting point of the next: an incremental input holds a
// value of this type as its prior bundle. The bundle has no member for its own predecessor, so a
// chain of releases does not nest older bundles inside newer ones.
struct DatasetProvenanceBundle {
  dataset::SourceManifest source_manifest;
  Text source_manifest_ref;
  Text source_manifest_hash;
  envelope::TransformEnvelope transform_envelope;
  checkpoint::CheckpointManifest checkpoint_manifest;
  Text checkpoint_manifest_ref;
  Text checkpoint_manifest_hash;
  envelope::PublishEnvelope publish_envelope;
  verification::VerificationReport verification_report;
  // Envelopes in serialized form, one text per entry, beside the typed transform and publish
  // envelopes above. Order matters when they are used in a delivery proof: the verifier recomputes
  // each envelope's reference and requires the sequence to equal checkpoint_manifest.lineage_refs,
  // so swapping two entries fails.
  TextList lineage_envelopes;
  // Flattened over all lineage envelopes, not one entry per envelope. If the first envelope has
  // one attestation and the second has two, entry 0 belongs to the first and entries 1 and 2 to
  // the second. Delivery verification compares by position, so the order has to follow
  // lineage_envelopes.
  TextList signature_bundle;
  Text store_ref;
  OptText snapshot_id;
  OptText commit_id;

  static constexpr std::string_view json_name = "DatasetProvenanceBundle";
  static constexpr auto json_fields() {
    using B = DatasetProvenanceBundle;
    using json::field;
    return std::tuple{field("source_manifest", &B::source_manifest),
                      field("source_manifest_ref", &B::source_manifest_ref),
                      field("source_manifest_hash", &B::source_manifest_hash),
                      field("transform_envelope", &B::transform_envelope),
                      field("checkpoint_manifest", &B::checkpoint_manifest),
                      field("checkpoint_manifest_ref", &B::checkpoint_manifest_ref),
                      field("checkpoint_manifest_hash", &B::checkpoint_manifest_hash),
                      field("publish_envelope", &B::publish_envelope),
                      field("verification_report", &B::verification_report),
                      field("lineage_envelopes", &B::lineage_envelopes),
                      field("signature_bundle", &B::signature_bundle),
                      field("store_ref", &B::store_ref),
                      field("snapshot_id", &B::snapshot_id),
                      field("commit_id", &B::commit_id)};
  }
};

// Input of a release that stands alone. The label is mandatory by type here, while build_bundle
// takes it as an optional because the same function also serves incremental releases, whose input
// has no label.
struct DatasetBootstrapWorkflowInput {
  DatasetWorkflowCommonInput common;
  Text bootstrap_origin_label;

  static constexpr std::string_view json_name = "DatasetBootstrapWorkflowInput";
  static constexpr auto json_fields() {
    return std::tuple{json::field("common", &DatasetBootstrapWorkflowInput::common),
                      json::field("bootstrap_origin_label", &DatasetBootstrapWorkflowInput::bootstrap_origin_label)};
  }
};

// Input of a release that continues another. The prior bundle is held by value, complete with its
// manifests and envelopes, so the input does not depend on the lifetime of the bundle it was
// copied from.
struct DatasetIncrementalWorkflowInput {
  DatasetWorkflowCommonInput common;
  DatasetProvenanceBundle prior_bundle;

  static constexpr std::string_view json_name = "DatasetIncrementalWorkflowInput";
  static constexpr auto json_fields() {
    return std::tuple{json::field("common", &DatasetIncrementalWorkflowInput::common),
                      json::field("prior_bundle", &DatasetIncrementalWorkflowInput::prior_bundle)};
  }
};

// Passed to the builders next to an optional origin label and an optional prior bundle. The
// signatures accept every combination of the three, so a caller must pass the one that belongs to
// its mode: the label for Bootstrap, the bundle for Incremental.
enum class WorkflowMode { Bootstrap, Incremental };

// The published artifact as a checkpoint entry.
checkpoint::CheckpointArtifact checkpoint_artifact(const DatasetPublishedArtifactInput& artifact);

// The signature bundle of a release: the attestations of its lineage envelopes, in
// order, each written the way a generic JSON object is (keys sorted: key_id, signature,
// signed_at, signer_id).
TextList lineage_signature_bundle(const std::vector<const std::vector<envelope::Attestation>*>& lineage_attestations);

// The source manifest a bundle starts from, validated, and the hex BLAKE3 of its
// canonical JSON. A release too large to hold streams its manifest into its bundle file:
// `manifest` then has no files (its count and root are theirs) and the hash is of the
// text that was streamed.
struct SourceStart {
  dataset::SourceManifest manifest;
  // Carried along with the manifest because it cannot be recomputed from it in the streamed case:
  // there the file list is empty, and hashing that shorter JSON would give the hash of a different
  // text.
  std::string manifest_hash;
};

// The published artifact's hard bindings (build step 1).
Result<void> check_hard_bindings(const DatasetWorkflowCommonInput& common);

// The bundle from its source manifest (build steps 3 to 9; `common.source_files` is not
// read): for callers that built and checked the manifest themselves.
Result<DatasetProvenanceBundle> build_bundle_from(DatasetWorkflowCommonInput common, SourceStart start,
                                                  WorkflowMode mode, std::optional<std::string> bootstrap_origin_label,
                                                  std::optional<DatasetProvenanceBundle> prior_bundle);

// Builds, signs and checks the whole bundle; see the module description.
Result<DatasetProvenanceBundle> build_bundle(DatasetWorkflowCommonInput common, WorkflowMode mode,
                                             std::optional<std::string> bootstrap_origin_label,
                                             std::optional<DatasetProvenanceBundle> prior_bundle);

// A delivery proof package for the bundle's artifact, from its full-root proof package.
Result<delivery::DeliveryProofPackage> build_dataset_delivery_proof_package(
    const DatasetProvenanceBundle& bundle, const content::RangeProofPackage& range_proof_package);

}  // namespace kestrum::dataset
