/*
 * Commits a manifest's artifacts to one log root and proves that an artifact is under it. The
 * manifest's JSON, without root and signatures, gives a binding hash; each artifact's leaf mixes
 * its id with that hash, and the leaves are paired level by level up to the root. Building a proof
 * recomputes the leaves from the manifest, while verifying needs just the root and the proof.
 * Signatures stay out of the binding hash, so they can be added after the root is set.
 */
#include "checkpoint/checkpoint.hpp"

#include <algorithm>
#include <cstring>

#include "codec/hex.hpp"
#include "codec/unicode.hpp"
#include "crypto/blake3.hpp"

namespace kestrum::checkpoint {

namespace {

Hash32 blake3_of(std::string_view text) {
  return crypto::blake3(as_bytes(text));
}

}  // namespace

Hash32 compute_checkpoint_binding_hash(const CheckpointManifest& manifest) {
  // The root is derived from this hash, so it has to be blanked first or the definition would be
  // circular. All other fields count: changing one artifact's content_root_hash changes the leaves
  // of all artifacts.
  CheckpointManifest copy = manifest;
  copy.checkpoint_log_root_hash.clear();
  copy.checkpoint_signature_bundle.clear();
  return blake3_of(json::to_json(copy));
}

Hash32 checkpoint_leaf_hash(std::string_view artifact_id, const Hash32& binding_hash) {
  crypto::Blake3 h;
  h.update("leaf", 4);
  h.update(artifact_id.data(), artifact_id.size());
  // The hash goes in as hex text, 64 characters, not as its 32 raw bytes; switching would change
  // every leaf and root.
  std::string hex = codec::hex_encode(binding_hash);
  h.update(hex.data(), hex.size());
  return h.finalize();
}

Hash32 checkpoint_node_hash(const Hash32& left, const Hash32& right) {
  // The tag fills bytes 0 to 3, left 4 to 35 and right 36 to 67. Swapping the children gives
  // another hash, so verification has to know which side each sibling is on.
  uint8_t block[4 + 64];
  std::memcpy(block, "node", 4);
  std::memcpy(block + 4, left.data(), 32);
  std::memcpy(block + 36, right.data(), 32);
  return crypto::blake3(block);
}

namespace {

// The next level up: pairs from the left, a last unpaired node paired with itself.
std::vector<Hash32> next_level(const std::vector<Hash32>& level) {
  std::vector<Hash32> next;
  // Rounds up for an odd level: five nodes give the pairs (0,1), (2,3) and (4,4), so three nodes.
  next.reserve((level.size() + 1) / 2);
  for (size_t i = 0; i < level.size(); i += 2)
    next.push_back(checkpoint_node_hash(level[i], i + 1 < level.size() ? level[i + 1] : level[i]));
  return next;
}

}  // namespace

Hash32 checkpoint_log_root(std::vector<Hash32> level) {
  // Without this case front() would be called on an empty vector.
  if (level.empty()) return blake3_of("checkpoint-log-empty");
  while (level.size() > 1) level = next_level(level);
  return level.front();
}

std::vector<Hash32> checkpoint_leaves(const CheckpointManifest& manifest) {
  // Computed once for all leaves, since it serialises the whole manifest. Leaves keep the order of
  // published_artifacts, which is what leaf_index counts in.
  Hash32 binding = compute_checkpoint_binding_hash(manifest);
  std::vector<Hash32> leaves;
  leaves.reserve(manifest.published_artifacts.size());
  for (const auto& artifact : manifest.published_artifacts)
    leaves.push_back(checkpoint_leaf_hash(artifact.artifact_id, binding));
  return leaves;
}

Result<CheckpointInclusionProof> build_checkpoint_inclusion_proof_for_artifact(const CheckpointManifest& manifest,
                                                                               std::string_view artifact_id) {
  if (auto valid = validate_checkpoint_manifest(manifest); !valid) return fail(std::move(valid.error()));
  const auto& artifacts = manifest.published_artifacts;
  size_t index = 0;
  while (index < artifacts.size() && artifacts[index].artifact_id != artifact_id) ++index;
  if (index == artifacts.size())
    return fail(
        KestrumError::validation("build checkpoint inclusion proof", "artifact_id not present in checkpoint manifest"));
  std::vector<Hash32> level = checkpoint_leaves(manifest);
  CheckpointInclusionProof proof{index, codec::hex_encode(level[index]), {}};
  // h is the node's position in the current level, halved on each step up. For index 4 of five
  // artifacts, the node is its own sibling at level sizes 5 and 3 (h = 4, then 2), then h = 1
  // takes sibling 0, giving three hashes. A single artifact gives an empty list.
  for (size_t h = index; level.size() > 1; h /= 2) {
    size_t sibling = h % 2 == 1 ? h - 1 : (h + 1 < level.size() ? h + 1 : h);
    proof.sibling_hashes.push_back(codec::hex_encode(level[sibling]));
    level = next_level(level);
  }
  return proof;
}

bool verify_checkpoint_inclusion(const Hash32& root, const CheckpointInclusionProof& proof) {
  auto leaf = codec::hex_decode_exact<32>(proof.leaf_hash);
  if (!leaf) return false;
  Hash32 current = *leaf;
  // The lowest bit tells whether the current node is the right child at this level. Index 4,
  // binary 100, goes left twice and then right, matching the order in which the builder stored the
  // siblings.
  uint64_t bits = proof.leaf_index;
  for (const auto& sibling_hex : proof.sibling_hashes) {
    auto sibling = codec::hex_decode_exact<32>(sibling_hex);
    if (!sibling) return false;
    current = bits & 1 ? checkpoint_node_hash(*sibling, current) : checkpoint_node_hash(current, *sibling);
    bits >>= 1;
  }
  // With no siblings the leaf itself must equal the root.
  return current == root;
}

CheckpointManifest build_checkpoint_manifest(std::string checkpoint_id, std::string checkpoint_time_window,
                                             std::optional<std::string> prior_checkpoint_ref,
                                             std::vector<std::string> checkpoint_signature_bundle,
                                             std::vector<CheckpointArtifact> published_artifacts,
                                             std::vector<std::string> lineage_refs) {
  CheckpointManifest m{
      .checkpoint_id = std::move(checkpoint_id),
      .checkpoint_time_window = std::move(checkpoint_time_window),
      .checkpoint_log_root_hash = "",
      .prior_checkpoint_ref = std::move(prior_checkpoint_ref),
      .checkpoint_signature_bundle = std::move(checkpoint_signature_bundle),
      .published_artifacts = std::move(published_artifacts),
      .lineage_refs = std::move(lineage_refs),
  };
  // Set last, because the leaves hash the rest of the manifest. Changing any field later, other
  // than the root and the signatures, leaves this root out of date.
  m.checkpoint_log_root_hash = codec::hex_encode(checkpoint_log_root(checkpoint_leaves(m)));
  return m;
}

// Checks only that fields are filled in and compares no hashes. The optional prior_checkpoint_ref
// may be absent.
Result<void> validate_checkpoint_manifest(const CheckpointManifest& m) {
  auto invalid = [](const char* message) {
    return fail(KestrumError::validation("validate checkpoint manifest", message));
  };
  if (codec::is_blank(m.checkpoint_id)) return invalid("checkpoint_id must not be empty");
  if (codec::is_blank(m.checkpoint_time_window)) return invalid("checkpoint_time_window must not be empty");
  if (codec::is_blank(m.checkpoint_log_root_hash)) return invalid("checkpoint_log_root_hash must not be empty");
  if (m.published_artifacts.empty()) return invalid("published_artifacts must not be empty");
  if (m.lineage_refs.empty()) return invalid("lineage_refs must not be empty");
  if (m.checkpoint_signature_bundle.empty()) return invalid("checkpoint_signature_bundle must not be empty");
  for (const auto& entry : m.checkpoint_signature_bundle)
    if (codec::is_blank(entry)) return invalid("checkpoint_signature_bundle entries must not be blank");
  return {};
}

std::string canonical_checkpoint_manifest_payload_bytes(const CheckpointManifest& manifest) {
  CheckpointManifest copy = manifest;
  // The log root stays in, unlike in the binding hash, so signatures cover it too. Clearing the
  // list gives every signer the same bytes, whatever signatures are already there.
  copy.checkpoint_signature_bundle.clear();
  return json::to_json(copy);
}

}  // namespace kestrum::checkpoint
