/*
 * Builds checkpoint manifests and delivery proof packages, verifies delivery packages, and hashes
 * or validates dataset source lists, with JSON as the exchange format. Builders parse their inputs
 * and copy borrowed text into owned strings before calling the domain code. Both delivery
 * verifications gather their inputs through one helper and differ in the outcome: one returns the
 * verified bytes or an error, the other a report. Spans produced during verification may point
 * into those gathered inputs, so the inputs must stay alive until the result has been moved or
 * copied.
 */
#include "api/manifests.hpp"

#include "checkpoint/checkpoint.hpp"
#include "codec/hex.hpp"
#include "dataset/source_manifest.hpp"
#include "delivery/delivery_proofs.hpp"
#include "files/admission.hpp"

namespace kestrum::api {

namespace {

// Copies each view into a string of its own, because the builders take owned lists while the
// caller's views only borrow their text.
std::vector<std::string> owned(TextList views) {
  return std::vector<std::string>(views.begin(), views.end());
}

// What both delivery verifications start from: the package, the artifact's bytes and
// the trusted root, each when given.
struct DeliveryInputs {
  delivery::DeliveryProofPackage package;
  std::optional<std::vector<uint8_t>> artifact;
  std::optional<Hash32> trusted_root;

  // Keeps "no artifact given" apart from an empty one: an absent artifact gives nullopt, a
  // zero-byte file gives an empty span. The span borrows from this object and is invalid once the
  // artifact is moved out or the object is destroyed.
  std::optional<std::span<const uint8_t>> artifact_bytes() const {
    if (!artifact) return std::nullopt;
    return std::span<const uint8_t>(*artifact);
  }
};

Result<DeliveryInputs> delivery_inputs(std::string_view package_json, std::optional<std::string_view> artifact_path,
                                       std::optional<std::string_view> root_hex, std::string_view read_context) {
  DeliveryInputs in;
  // Inputs are taken in a fixed order: package, artifact, root. A malformed package therefore
  // fails before any file is read, and a malformed root is noticed only after the artifact has
  // been read.
  auto package = json::from_json<delivery::DeliveryProofPackage>("parse delivery proof package", package_json);
  if (!package) return fail(std::move(package.error()));
  in.package = std::move(*package);
  // No path is not an error here; the field stays empty and the verification is told that no
  // artifact was supplied. The same holds for the root below.
  if (artifact_path) {
    auto bytes = read_validated_file_bytes(*artifact_path, read_context);
    if (!bytes) return fail(std::move(bytes.error()));
    in.artifact = std::move(*bytes);
  }
  if (root_hex) {
    auto root = codec::parse_hash32_hex(*root_hex);
    if (!root) return fail(std::move(root.error()));
    in.trusted_root = *root;
  }
  return in;
}

}  // namespace

Result<std::string> build_checkpoint_manifest_json(std::string_view checkpoint_id,
                                                   std::string_view checkpoint_time_window,
                                                   std::string_view published_artifacts_json, TextList lineage_refs,
                                                   TextList checkpoint_signature_bundle,
                                                   std::optional<std::string_view> prior_checkpoint_ref) {
  auto artifacts = json::from_json<std::vector<checkpoint::CheckpointArtifact>>(
      "parse published artifacts for checkpoint manifest", published_artifacts_json);
  if (!artifacts) return fail(std::move(artifacts.error()));
  // The builder's argument order differs from this function's: the prior reference comes third,
  // and signatures come before artifacts and lineage. The signature and lineage lists have the
  // same type, so swapping them would still compile.
  return json::to_json(checkpoint::build_checkpoint_manifest(
      std::string(checkpoint_id), std::string(checkpoint_time_window),
      prior_checkpoint_ref ? std::optional<std::string>(*prior_checkpoint_ref) : std::nullopt,
      owned(checkpoint_signature_bundle), std::move(*artifacts), owned(lineage_refs)));
}

Result<std::string> build_delivery_proof_package_json(std::string_view range_proof_package_json,
                                                      std::string_view checkpoint_manifest_json,
                                                      TextList lineage_envelopes, TextList signature_bundle) {
  auto range = json::from_json<content::RangeProofPackage>("parse range proof package for delivery proof",
                                                           range_proof_package_json);
  if (!range) return fail(std::move(range.error()));
  auto manifest = json::from_json<checkpoint::CheckpointManifest>("parse checkpoint manifest for delivery proof",
                                                                  checkpoint_manifest_json);
  if (!manifest) return fail(std::move(manifest.error()));
  // The manifest is moved into the package while the range proof is only lent. Failures of the
  // build become Runtime errors; the parse errors above keep their kind.
  auto package = failures_as_runtime(delivery::build_delivery_proof_package(
      *range, owned(lineage_envelopes), std::move(*manifest), owned(signature_bundle)));
  if (!package) return fail(std::move(package.error()));
  return json::to_json(*package);
}

Result<std::vector<uint8_t>> verify_delivery_proof_package_json(
    std::string_view delivery_proof_package_json, std::optional<std::string_view> artifact_path,
    std::optional<std::string_view> trusted_checkpoint_log_root_hex) {
  // `in` owns the artifact that the verified bytes may refer to, so it has to outlive `bytes`.
  auto in = delivery_inputs(delivery_proof_package_json, artifact_path, trusted_checkpoint_log_root_hex,
                            "read artifact for delivery proof verification");
  if (!in) return fail(std::move(in.error()));
  auto bytes = failures_as_runtime(
      delivery::verify_delivery_proof_package_against_root(in->package, in->artifact_bytes(), in->trusted_root));
  if (!bytes) return fail(std::move(bytes.error()));
  // The verified bytes are the artifact as read: handed over, not copied.
  if (in->artifact && bytes->data() == in->artifact->data() && bytes->size() == in->artifact->size())
    return std::move(*in->artifact);
  // Reached when the verified range is not the whole artifact buffer, or when no artifact was
  // given. With a 100-byte artifact and a verified span of its first 10 bytes, the start matches
  // but the size does not, so those 10 bytes are copied out before `in` goes away.
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

Result<std::string> verify_delivery_proof_package_report_json(
    std::string_view delivery_proof_package_json, std::optional<std::string_view> artifact_path,
    std::optional<std::string_view> trusted_checkpoint_log_root_hex) {
  auto in = delivery_inputs(delivery_proof_package_json, artifact_path, trusted_checkpoint_log_root_hex,
                            "read artifact for delivery proof report verification");
  if (!in) return fail(std::move(in.error()));
  // Only the report part of the result is kept. A verification that does not succeed is described
  // in that report and not returned as an error; errors here come from gathering the inputs.
  return json::to_json(
      delivery::verify_delivery_proof_package_with_report(in->package, in->artifact_bytes(), in->trusted_root).report);
}

Result<std::string> compute_source_root_hash_json(std::string_view source_files_json) {
  auto files = json::from_json<std::vector<dataset::SourceFileEntry>>("parse source files for source root hash",
                                                                      source_files_json);
  if (!files) return fail(std::move(files.error()));
  // The hash function gives back a plain hash with no way to signal failure, so unsuitable entries
  // must be turned away before it is called.
  if (auto valid = dataset::validate_source_files_for_canonicalization(*files); !valid)
    return fail(std::move(valid.error()));
  return codec::hex_encode(dataset::compute_source_root_hash(*files));
}

Result<void> validate_source_manifest_json(std::string_view manifest_json) {
  auto manifest = json::from_json<dataset::SourceManifest>("parse source manifest for validation", manifest_json);
  if (!manifest) return fail(std::move(manifest.error()));
  // The validator's own result is returned as it is: success carries no value, and a failure keeps
  // its kind and message.
  return dataset::validate_source_manifest(*manifest);
}

}  // namespace kestrum::api
