#include "hashing.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "crypto/blake3.hpp"

namespace kestrum {

namespace {

// Large enough to keep the system-call cost small, small enough to stay in the cache.
constexpr size_t kReadBufferSize = 256 * 1024;

// One read buffer per thread, reused across calls: fresh pages cost far more here
// than hashing them.
uint8_t* read_buffer() {
  thread_local std::unique_ptr<uint8_t[]> buffer(new uint8_t[kReadBufferSize]);
  return buffer.get();
}

// A chunk size promises a buffer of that many bytes; refuse one that cannot be had.
bool chunk_size_allocatable(uint64_t chunk_size) {
  if (chunk_size <= kReadBufferSize) return true;
  if (chunk_size > SIZE_MAX) return false;
  void* probe = std::malloc(static_cast<size_t>(chunk_size));
  std::free(probe);
  return probe != nullptr;
}

}  // namespace

OsResult<Hash32> hash_file_streaming_root(const std::string& path, uint64_t chunk_size) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (chunk_size == 0) return std::unexpected(OsError{"chunk_size must be greater than zero"});
  if (!chunk_size_allocatable(chunk_size)) return std::unexpected(os_error(ENOMEM));
  uint8_t* buffer = read_buffer();
  crypto::Blake3 hasher;
  for (;;) {
    auto n = read_some(*file, buffer, kReadBufferSize);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return hasher.finalize();
    hasher.update(buffer, *n);
  }
}

}  // namespace kestrum
