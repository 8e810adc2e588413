// Checkpoint manifests: the artifacts published in one checkpoint window, committed to
// one log root (a binary BLAKE3 tree over artifact leaves bound to the whole manifest).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "error.hpp"
#include "hash32.hpp"
#include "json/fields.hpp"

namespace kestrum::checkpoint {

struct CheckpointArtifact {
  std::string artifact_id;
  std::string content_root_hash;
  std::optional<std::string> content_descriptor_ref;
  std::optional<std::string> content_descriptor_hash;
  std::string media_type;

  static constexpr std::string_view json_name = "CheckpointArtifact";
  static constexpr auto json_fields() {
    using A = CheckpointArtifact;
    return std::tuple{
        json::field("artifact_id", &A::artifact_id), json::field("content_root_hash", &A::content_root_hash),
        json::field("content_descriptor_ref", &A::content_descriptor_ref),
        json::field("content_descriptor_hash", &A::content_descriptor_hash), json::field("media_type", &A::media_type)};
  }
};

struct CheckpointManifest {
  std::string checkpoint_id;
  std::string checkpoint_time_window;
  std::string checkpoint_log_root_hash;
  std::optional<std::string> prior_checkpoint_ref;
  std::vector<std::string> checkpoint_signature_bundle;
  std::vector<CheckpointArtifact> published_artifacts;
  std::vector<std::string> lineage_refs;

  static constexpr std::string_view json_name = "CheckpointManifest";
  static constexpr auto json_fields() {
    using M = CheckpointManifest;
    return std::tuple{json::field("checkpoint_id", &M::checkpoint_id),
                      json::field("checkpoint_time_window", &M::checkpoint_time_window),
                      json::field("checkpoint_log_root_hash", &M::checkpoint_log_root_hash),
                      json::field("prior_checkpoint_ref", &M::prior_checkpoint_ref),
                      json::field("checkpoint_signature_bundle", &M::checkpoint_signature_bundle),
                      json::field("published_artifacts", &M::published_artifacts),
                      json::field("lineage_refs", &M::lineage_refs)};
  }
};

// Proof that one artifact's leaf is under a log root: one sibling per level, leaf first.
struct CheckpointInclusionProof {
  uint64_t leaf_index = 0;
  std::string leaf_hash;
  std::vector<std::string> sibling_hashes;

  static constexpr std::string_view json_name = "CheckpointInclusionProof";
  static constexpr auto json_fields() {
    using P = CheckpointInclusionProof;
    return std::tuple{json::field("leaf_index", &P::leaf_index), json::field("leaf_hash", &P::leaf_hash),
                      json::field("sibling_hashes", &P::sibling_hashes)};
  }
};

// Stores the inputs as given and fills in the log root; never fails, never validates.
CheckpointManifest build_checkpoint_manifest(std::string checkpoint_id, std::string checkpoint_time_window,
                                             std::optional<std::string> prior_checkpoint_ref,
                                             std::vector<std::string> checkpoint_signature_bundle,
                                             std::vector<CheckpointArtifact> published_artifacts,
                                             std::vector<std::string> lineage_refs);

// Context "validate checkpoint manifest"; the first failing check is reported.
Result<void> validate_checkpoint_manifest(const CheckpointManifest& manifest);

// BLAKE3 of the manifest's canonical JSON with the log root "" and no signatures.
Hash32 compute_checkpoint_binding_hash(const CheckpointManifest& manifest);

// BLAKE3("leaf" || artifact_id || hex(binding_hash)).
Hash32 checkpoint_leaf_hash(std::string_view artifact_id, const Hash32& binding_hash);

// BLAKE3("node" || left || right).
Hash32 checkpoint_node_hash(const Hash32& left, const Hash32& right);

// The root over leaves in order: BLAKE3("checkpoint-log-empty") for none, the leaf
// itself for one, otherwise pairs from the left, a last odd node paired with itself.
Hash32 checkpoint_log_root(std::vector<Hash32> leaves);

// The leaves of a manifest's artifacts, in order, bound to the manifest.
std::vector<Hash32> checkpoint_leaves(const CheckpointManifest& manifest);

// Validates the manifest, then proves the first artifact with `artifact_id` (context
// "build checkpoint inclusion proof" when there is none).
Result<CheckpointInclusionProof> build_checkpoint_inclusion_proof_for_artifact(const CheckpointManifest& manifest,
                                                                               std::string_view artifact_id);

// Whether the proof leads from its leaf to `root`; anything malformed is false.
bool verify_checkpoint_inclusion(const Hash32& root, const CheckpointInclusionProof& proof);

// The bytes checkpoint signatures cover: the canonical JSON without the signatures.
std::string canonical_checkpoint_manifest_payload_bytes(const CheckpointManifest& manifest);

}  // namespace kestrum::checkpoint
