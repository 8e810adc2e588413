#include "api/storage.hpp"

namespace kestrum::api::s3_storage_adaptor {

std::unique_ptr<Adaptor> create(std::string_view bucket, std::optional<std::string_view> base_prefix) {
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

}  // namespace kestrum::api::s3_storage_adaptor
