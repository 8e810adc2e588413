// The module's content functions: content roots, descriptors and full-root proof
// packages of files, and their verification.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "hash32.hpp"

namespace kestrum::api {

// An absent artifact id is the file's name (or "artifact" when that is not UTF-8), an
// absent media type "application/octet-stream", an absent creation time the epoch.
// Admitting the path fails by kind; describing the file, as Runtime errors
// ("build content descriptor: ...").
Result<Hash32> blake3_content_root(std::string_view path, uint64_t chunk_size, std::optional<uint64_t> num_threads);
Result<std::string> content_descriptor_json(std::string_view path, uint64_t chunk_size,
                                            std::optional<uint64_t> num_threads,
                                            std::optional<std::string_view> artifact_id,
                                            std::optional<std::string_view> media_type,
                                            std::optional<std::string_view> created_at);
Result<std::string> full_root_proof_package_json(std::string_view path, uint64_t chunk_size,
                                                 std::optional<uint64_t> num_threads,
                                                 std::optional<std::string_view> artifact_id,
                                                 std::optional<std::string_view> media_type,
                                                 std::optional<std::string_view> created_at);
// The verified bytes of the file; verification failures are Runtime errors.
Result<std::vector<uint8_t>> verify_full_root_proof_package_json(std::string_view range_proof_package_json,
                                                                 std::string_view path);

}  // namespace kestrum::api
