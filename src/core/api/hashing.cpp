#include "api/hashing.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "crypto/blake3.hpp"
#include "files/admission.hpp"
#include "files/roots.hpp"
#include "files/stream.hpp"

namespace kestrum::api {

Hash32 blake3_hash(std::span<const uint8_t> data) {
  return crypto::blake3(data);
}

Hash32 blake3_hash_mt(std::span<const uint8_t> data, uint64_t num_threads) {
  return crypto::blake3_hash_with_threads(data, num_threads);
}

std::vector<Hash32> batch_blake3_hash(std::span<const std::span<const uint8_t>> chunks,
                                      std::optional<uint64_t> num_threads) {
  return crypto::blake3_batch(chunks, num_threads.value_or(1));
}

namespace {

constexpr std::string_view kRootContext = "hash file root";

// Whether a block of `size` bytes could be had now, asked of the kernel as the
// allocator asks it for a block that large (an anonymous mapping, given back at once). A
// compiler may drop a malloc whose result is only freed (clang does: every size
// "succeeded"), so the mapping is made directly.
bool could_allocate(uint64_t size) {
  if (size > SIZE_MAX) return false;
  void* mapped = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return false;
  ::munmap(mapped, static_cast<size_t>(size));
  return true;
}

// A chunk size promises a buffer of that many bytes; refuse one that cannot be had.
std::optional<std::string> chunk_size_problem(uint64_t chunk_size) {
  if (chunk_size == 0) return "chunk_size must be greater than zero";
  if (chunk_size <= kStreamPieceSize) return std::nullopt;
  if (!could_allocate(chunk_size)) return os_error(ENOMEM).text;
  return std::nullopt;
}

}  // namespace

Result<Hash32> blake3_hash_file_root(std::string_view path, uint64_t chunk_size, std::optional<uint64_t> num_threads) {
  auto file = admit_file(path, kRootContext);
  if (!file) return fail(std::move(file.error()));
  if (auto problem = chunk_size_problem(chunk_size)) return fail(KestrumError::io(kRootContext, std::move(*problem)));
  return hash_file_root(*file, num_threads, kRootContext);
}

Result<std::vector<Hash32>> batch_blake3_hash_file_roots(std::span<const std::string_view> paths, uint64_t chunk_size,
                                                         std::optional<uint64_t> num_threads) {
  // With a chunk size refused, the first path fails: by its admission, or by the size.
  if (auto problem = chunk_size_problem(chunk_size); problem && !paths.empty()) {
    auto file = admit_file(paths.front(), kRootContext);
    if (!file) return fail(std::move(file.error()));
    return fail(KestrumError::io(kRootContext, std::move(*problem)));
  }
  // An empty path list reaches this call even with a refused chunk size, since there is no first
  // path to fail.
  return hash_file_roots(paths, num_threads, kRootContext);
}

}  // namespace kestrum::api
