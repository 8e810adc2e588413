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
// The chunks on `num_threads` threads (one when absent): small chunks several at a
// time, large ones each on all of them.
std::vector<Hash32> batch_blake3_hash(std::span<const std::span<const uint8_t>> chunks,
                                      std::optional<uint64_t> num_threads);
// Files on `num_threads` threads as files/roots.hpp describes (absent: the calling
// thread hashes while a helper reads ahead). `chunk_size` must be at least 1 and small
// enough to allocate; it does not change the root.
Result<Hash32> blake3_hash_file_root(std::string_view path, uint64_t chunk_size, std::optional<uint64_t> num_threads);
Result<std::vector<Hash32>> batch_blake3_hash_file_roots(std::span<const std::string_view> paths, uint64_t chunk_size,
                                                         std::optional<uint64_t> num_threads);

}  // namespace kestrum::api
