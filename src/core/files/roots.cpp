#include "files/roots.hpp"

#include <cerrno>
#include <cstdlib>

#include "crypto/blake3.hpp"
#include "files/stream.hpp"

namespace kestrum {

namespace {

// A chunk size promises a buffer of that many bytes; refuse one that cannot be had.
// (The file is read through smaller buffers: the chunk size does not change the root.)
bool chunk_size_allocatable(uint64_t chunk_size) {
  if (chunk_size <= kStreamPieceSize) return true;
  if (chunk_size > SIZE_MAX) return false;
  void* probe = std::malloc(static_cast<size_t>(chunk_size));
  std::free(probe);
  return probe != nullptr;
}

}  // namespace

Result<Hash32> hash_file_streaming_root(const AdmittedFile& file, uint64_t chunk_size) {
  auto failure = [](std::string text) { return fail(KestrumError::io("hash file root", std::move(text))); };
  if (chunk_size == 0) return failure("chunk_size must be greater than zero");
  if (!chunk_size_allocatable(chunk_size)) return failure(os_error(ENOMEM).text);
  crypto::Blake3 hasher;
  auto total = stream_file(
      file.file, [](std::span<const uint8_t>) {},
      [&](std::span<const uint8_t> piece) { hasher.update(piece.data(), piece.size()); });
  if (!total) return failure(std::move(total.error().text));
  if (*total != file.size) return failure("file changed size while it was read");
  return hasher.finalize();
}

}  // namespace kestrum
