/*
 * Thin calls over the storage adaptor that turn its results into JSON or pass its errors on.
 * Receipts come either from a put or, for bytes hashed elsewhere, from a digest checked here
 * first.
 */
#include "api/storage.hpp"

#include "codec/hex.hpp"

namespace kestrum::api::s3_storage_adaptor {

std::unique_ptr<Adaptor> create(std::string_view bucket, std::optional<std::string_view> base_prefix) {
  // An absent prefix stays nullopt, distinct from an empty one.
  return std::make_unique<Adaptor>(std::string(bucket),
                                   base_prefix ? std::optional<std::string>(*base_prefix) : std::nullopt);
}

std::string build_key(const Adaptor& adaptor, std::string_view object_name) {
  return adaptor.build_key(object_name);
}

std::string build_uri(const Adaptor& adaptor, std::string_view key) {
  return adaptor.build_uri(key);
}

Result<std::string> put_bytes_json(const Adaptor& adaptor, std::string_view key, std::span<const uint8_t> bytes,
                                   std::string_view content_type) {
  auto stored = adaptor.put_bytes({key, bytes, content_type});
  if (!stored) return fail(std::move(stored.error()));
  return json::to_json(*stored);
}

Result<std::string> receipt_json(const Adaptor& adaptor, std::string_view key, std::string_view content_hash_hex,
                                 uint64_t byte_length, std::string_view content_type,
                                 std::optional<std::string_view> version_id) {
  auto root = codec::hex_decode_exact<32>(content_hash_hex);
  // Encoding the decoded digest again and comparing holds the input to the encoder's own spelling,
  // so digits in another case are refused even if they decode.
  if (!root || codec::hex_encode(*root) != content_hash_hex)
    return fail(KestrumError::validation("store bytes receipt", "content_hash must be 64 lower-case hex digits"));
  storage::VersionedObject receipt;
  // Assigns only the base part of the receipt; version_id is set separately, when given.
  static_cast<storage::StoredObject&>(receipt) = adaptor.receipt(key, *root, byte_length, content_type);
  if (version_id) receipt.version_id = std::string(*version_id);
  return json::to_json(receipt);
}

}  // namespace kestrum::api::s3_storage_adaptor
