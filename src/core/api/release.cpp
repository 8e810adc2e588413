#include "api/release.hpp"

#include "codec/hex.hpp"
#include "dataset/workflows.hpp"
#include "json/peek.hpp"
#include "proof_log/commitment.hpp"
#include "release/file_package.hpp"
#include "release/folder.hpp"
#include "release/listing.hpp"

namespace kestrum::api {

Result<std::string> release_folder_files_json(std::string_view folder, std::optional<uint64_t> num_threads) {
  auto files = release::list_folder_files(folder, num_threads);
  if (!files) return fail(std::move(files.error()));
  return json::to_json(*files);
}

Result<std::string> hash_files_beneath_json(std::string_view folder, std::span<const std::string_view> relative_paths,
                                            std::optional<uint64_t> num_threads) {
  auto entries = release::hash_files_beneath(folder, relative_paths, num_threads);
  if (!entries) return fail(std::move(entries.error()));
  return json::to_json(*entries);
}

Result<std::string> file_listing_json(std::string_view dataset_id, std::string_view dataset_version,
                                      std::string_view source_files_json) {
  auto entries =
      json::from_json<std::vector<dataset::SourceFileEntry>>("parse source files for file listing", source_files_json);
  if (!entries) return fail(std::move(entries.error()));
  return release::write_listing({std::string(dataset_id), std::string(dataset_version), std::move(*entries)});
}

Result<std::string> release_file_package_json(std::string_view bundle_json, std::string_view listing_json,
                                              std::string_view source_uri,
                                              std::optional<std::string_view> range_proof_package_json) {
  auto bundle = json::from_json<dataset::DatasetProvenanceBundle>("parse dataset provenance bundle", bundle_json);
  if (!bundle) return fail(std::move(bundle.error()));
  std::optional<content::RangeProofPackage> range;
  if (range_proof_package_json) {
    auto parsed = json::from_json<content::RangeProofPackage>("parse range proof package", *range_proof_package_json);
    if (!parsed) return fail(std::move(parsed.error()));
    range = std::move(*parsed);
  }
  auto package = release::build_file_package(*bundle, std::string(listing_json), source_uri, std::move(range));
  if (!package) return fail(std::move(package.error()));
  return json::to_json(*package);
}

Result<std::string> verify_package_report_json(std::string_view package_json,
                                               std::optional<std::string_view> artifact_path,
                                               std::optional<std::string_view> trusted_checkpoint_log_root_hex,
                                               std::optional<uint64_t> num_threads) {
  std::optional<Hash32> root;
  if (trusted_checkpoint_log_root_hex) {
    auto parsed = codec::parse_hash32_hex(*trusted_checkpoint_log_root_hex);
    if (!parsed) return fail(std::move(parsed.error()));
    root = *parsed;
  }
  auto report = release::verify_package(package_json, artifact_path, root, num_threads);
  if (!report) return fail(std::move(report.error()));
  return json::to_json(*report);
}

Result<std::string> canonical_document_json(std::string_view kind, std::string_view text) {
  if (kind == "bundle") {
    auto bundle = json::from_json<dataset::DatasetProvenanceBundle>("read bundle", text);
    if (!bundle) return fail(std::move(bundle.error()));
    return json::to_json(*bundle);
  }
  if (kind == "file_listing") {
    auto listing = release::read_listing(text, "read file listing");
    if (!listing) return fail(std::move(listing.error()));
    return json::to_json(*listing);
  }
  if (kind == "publish_envelope") {
    auto member = json::peek_member(text, "publish_envelope");
    if (!member) return fail(KestrumError::serialization("read publish envelope", "invalid json: " + member.error()));
    if (member->present) {
      auto bundle = json::from_json<dataset::DatasetProvenanceBundle>("read bundle", text);
      if (!bundle) return fail(std::move(bundle.error()));
      return json::to_json(bundle->publish_envelope);
    }
    auto envelope = json::from_json<envelope::PublishEnvelope>("read publish envelope", text);
    if (!envelope) return fail(std::move(envelope.error()));
    return json::to_json(*envelope);
  }
  if (kind == "release_file_package") {
    auto package = json::from_json<release::ReleaseFilePackage>("read release file package", text);
    if (!package) return fail(std::move(package.error()));
    return json::to_json(*package);
  }
  if (kind == "delivery_proof_package") {
    auto package = json::from_json<delivery::DeliveryProofPackage>("read delivery proof package", text);
    if (!package) return fail(std::move(package.error()));
    return json::to_json(*package);
  }
  if (kind == "proof_log_commitment") {
    auto commitment = proof_log::read_commitment_or_publish_result("read proof log commitment", text);
    if (!commitment) return fail(std::move(commitment.error()));
    return json::to_json(*commitment);
  }
  return fail(KestrumError::validation("read document", "unknown document kind " + std::string(kind)));
}

}  // namespace kestrum::api
