// Deterministic object-store keys, s3:// URIs and put receipts, computed without
// contacting any storage service.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "error.hpp"
#include "hash32.hpp"
#include "json/fields.hpp"

namespace kestrum::storage {

struct S3PutRequest {
  std::string_view key;
  std::span<const uint8_t> bytes;
  std::string_view content_type;
};

// The receipt of a put: where the bytes went and what they hash to.
struct StoredObject {
  std::string key;
  std::string uri;
  std::string content_hash;
  uint64_t byte_length = 0;
  std::string content_type;

  static constexpr std::string_view json_name = "StoredObject";
  static constexpr auto json_fields() {
    return std::tuple{json::field("key", &StoredObject::key), json::field("uri", &StoredObject::uri),
                      json::field("content_hash", &StoredObject::content_hash),
                      json::field("byte_length", &StoredObject::byte_length),
                      json::field("content_type", &StoredObject::content_type)};
  }
};

// The receipt of an object in a bucket that keeps versions: with the version id the store
// gave the object, which every later read pins (absent elsewhere, so that a receipt is
// byte for byte what it always was).
struct VersionedObject : StoredObject {
  std::optional<std::string> version_id;

  static constexpr std::string_view json_name = "VersionedObject";
  static constexpr auto json_fields() {
    return std::tuple_cat(StoredObject::json_fields(),
                          std::tuple{json::field_omitted_when_absent("version_id", &VersionedObject::version_id)});
  }
};

class StorageAdaptor {
 public:
  virtual ~StorageAdaptor() = default;
  virtual Result<StoredObject> put_bytes(const S3PutRequest& request) const = 0;
};

class DeterministicS3StorageAdaptor final : public StorageAdaptor {
 public:
  DeterministicS3StorageAdaptor(std::string bucket, std::optional<std::string> base_prefix)
      : bucket_(std::move(bucket)), base_prefix_(std::move(base_prefix)) {}

  // The base prefix without its outer slashes, "/", then the object name without its
  // leading slashes (just the name when the prefix is empty).
  std::string build_key(std::string_view object_name) const;
  // "s3://" + bucket + "/" + the key without its leading slashes.
  std::string build_uri(std::string_view key) const;
  // Never fails.
  Result<StoredObject> put_bytes(const S3PutRequest& request) const override;
  // The receipt of bytes already hashed: an object whose bytes were streamed rather than
  // held (a file uploaded from disk, then read back from the store and hashed).
  StoredObject receipt(std::string_view key, const Hash32& content_hash, uint64_t byte_length,
                       std::string_view content_type) const;

 private:
  std::string bucket_;
  std::optional<std::string> base_prefix_;
};

}  // namespace kestrum::storage
