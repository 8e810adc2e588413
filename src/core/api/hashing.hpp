// The module's hashing functions: BLAKE3 digests of byte strings, and content roots of
// files. Each function here is one host function, with its parameters in order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "hash32.hpp"

namespace kestrum::api {

Hash32 blake3_hash(std::span<const uint8_t> data);
Hash32 blake3_hash_mt(std::span<const uint8_t> data, uint64_t num_threads);
// Each chunk on `num_threads` threads (one when absent).
std::vector<Hash32> batch_blake3_hash(std::span<const std::span<const uint8_t>> chunks,
                                      std::optional<uint64_t> num_threads);
// Files are hashed on the calling thread: `num_threads` is accepted and not used.
Result<Hash32> blake3_hash_file_root(std::string_view path, uint64_t chunk_size, std::optional<uint64_t> num_threads);
Result<std::vector<Hash32>> batch_blake3_hash_file_roots(std::span<const std::string_view> paths, uint64_t chunk_size,
                                                         std::optional<uint64_t> num_threads);

}  // namespace kestrum::api
