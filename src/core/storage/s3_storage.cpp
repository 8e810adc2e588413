/*
 * Turns object names into keys, keys into URIs, and byte strings into receipts. put_bytes hashes
 * the bytes and hands the digest to receipt, which gets the URI from build_uri. The request's key
 * is used as given, so a caller who wants the base prefix in it calls build_key first.
 */
#include "storage/s3_storage.hpp"

#include "codec/hex.hpp"
#include "crypto/blake3.hpp"

namespace kestrum::storage {

namespace {

// Slashes alone give an empty view; substr would throw if handed npos.
std::string_view trim_leading_slashes(std::string_view s) {
  size_t i = s.find_first_not_of('/');
  return i == std::string_view::npos ? std::string_view{} : s.substr(i);
}

std::string_view trim_trailing_slashes(std::string_view s) {
  size_t i = s.find_last_not_of('/');
  return i == std::string_view::npos ? std::string_view{} : s.substr(0, i + 1);
}

}  // namespace

std::string DeterministicS3StorageAdaptor::build_key(std::string_view object_name) const {
  // Prefix "/a/b/" with name "//x.bin" gives "a/b/x.bin". A prefix of "/" trims to nothing and
  // counts as none.
  std::string_view prefix =
      base_prefix_ ? trim_trailing_slashes(trim_leading_slashes(*base_prefix_)) : std::string_view{};
  std::string_view name = trim_leading_slashes(object_name);
  if (prefix.empty()) return std::string(name);
  std::string key(prefix);
  key += '/';
  key += name;
  return key;
}

std::string DeterministicS3StorageAdaptor::build_uri(std::string_view key) const {
  std::string uri = "s3://" + bucket_ + "/";
  uri += trim_leading_slashes(key);
  return uri;
}

Result<StoredObject> DeterministicS3StorageAdaptor::put_bytes(const S3PutRequest& request) const {
  return receipt(request.key, crypto::blake3(request.bytes), request.bytes.size(), request.content_type);
}

StoredObject DeterministicS3StorageAdaptor::receipt(std::string_view key, const Hash32& content_hash,
                                                    uint64_t byte_length, std::string_view content_type) const {
  return StoredObject{
      .key = std::string(key),
      .uri = build_uri(key),
      .content_hash = codec::hex_encode(content_hash),
      .byte_length = byte_length,
      .content_type = std::string(content_type),
  };
}

}  // namespace kestrum::storage
