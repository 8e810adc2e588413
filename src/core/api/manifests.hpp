// The module's manifest functions: checkpoint manifests, delivery proof packages and their
// verification, source manifests.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace kestrum::api {

using TextList = std::span<const std::string_view>;

// Not validated.
Result<std::string> build_checkpoint_manifest_json(std::string_view checkpoint_id,
                                                   std::string_view checkpoint_time_window,
                                                   std::string_view published_artifacts_json, TextList lineage_refs,
                                                   TextList checkpoint_signature_bundle,
                                                   std::optional<std::string_view> prior_checkpoint_ref);
// Building failures are Runtime errors.
Result<std::string> build_delivery_proof_package_json(std::string_view range_proof_package_json,
                                                      std::string_view checkpoint_manifest_json,
                                                      TextList lineage_envelopes, TextList signature_bundle);
// The verified artifact bytes (empty without an artifact path); a package that does not
// verify is a Runtime error.
Result<std::vector<uint8_t>> verify_delivery_proof_package_json(
    std::string_view delivery_proof_package_json, std::optional<std::string_view> artifact_path,
    std::optional<std::string_view> trusted_checkpoint_log_root_hex);
// The verification report; only unreadable inputs fail.
Result<std::string> verify_delivery_proof_package_report_json(
    std::string_view delivery_proof_package_json, std::optional<std::string_view> artifact_path,
    std::optional<std::string_view> trusted_checkpoint_log_root_hex);
// The root hash as 64 hex digits.
Result<std::string> compute_source_root_hash_json(std::string_view source_files_json);
Result<void> validate_source_manifest_json(std::string_view manifest_json);

}  // namespace kestrum::api
