// The members of the module's storage class, S3StorageAdaptor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "storage/s3_storage.hpp"

namespace kestrum::api::s3_storage_adaptor {

using Adaptor = storage::DeterministicS3StorageAdaptor;

std::unique_ptr<Adaptor> create(std::string_view bucket, std::optional<std::string_view> base_prefix);
std::string build_key(const Adaptor& adaptor, std::string_view object_name);
std::string build_uri(const Adaptor& adaptor, std::string_view key);
// The put receipt.
Result<std::string> put_bytes_json(const Adaptor& adaptor, std::string_view key, std::span<const uint8_t> bytes,
                                   std::string_view content_type);
// The receipt of bytes hashed elsewhere (`content_hash_hex`: 64 lower-case hex digits),
// with the object's `version_id` in a bucket that keeps versions. Validation errors
// under "store bytes receipt".
Result<std::string> receipt_json(const Adaptor& adaptor, std::string_view key, std::string_view content_hash_hex,
                                 uint64_t byte_length, std::string_view content_type,
                                 std::optional<std::string_view> version_id);

}  // namespace kestrum::api::s3_storage_adaptor
