#include "api/hashing.hpp"

#include "crypto/blake3.hpp"
#include "files/admission.hpp"
#include "files/roots.hpp"

namespace kestrum::api {

Hash32 blake3_hash(std::span<const uint8_t> data) {
  return crypto::blake3(data);
}

Hash32 blake3_hash_mt(std::span<const uint8_t> data, uint64_t num_threads) {
  return crypto::blake3_hash_with_threads(data, num_threads);
}

std::vector<Hash32> batch_blake3_hash(std::span<const std::span<const uint8_t>> chunks,
                                      std::optional<uint64_t> num_threads) {
  std::vector<Hash32> digests;
  digests.reserve(chunks.size());
  for (auto chunk : chunks) digests.push_back(crypto::blake3_hash_with_threads(chunk, num_threads.value_or(1)));
  return digests;
}

Result<Hash32> blake3_hash_file_root(std::string_view path, uint64_t chunk_size, std::optional<uint64_t>) {
  auto file = admit_file(path, "hash file root");
  if (!file) return fail(std::move(file.error()));
  return hash_file_streaming_root(*file, chunk_size);
}

Result<std::vector<Hash32>> batch_blake3_hash_file_roots(std::span<const std::string_view> paths, uint64_t chunk_size,
                                                         std::optional<uint64_t> num_threads) {
  std::vector<Hash32> roots;
  roots.reserve(paths.size());
  for (auto path : paths) {
    auto root = blake3_hash_file_root(path, chunk_size, num_threads);
    if (!root) return fail(std::move(root.error()));
    roots.push_back(*root);
  }
  return roots;
}

}  // namespace kestrum::api
