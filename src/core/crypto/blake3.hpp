// BLAKE3 (default hash mode, 32-byte output), on the calling thread or on a private
// set of worker threads; both give the standard digest.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "crypto/blake3_subtree.h"
#include "hash32.hpp"

namespace kestrum::crypto {

// Incremental hashing on the calling thread.
class Blake3 {
 public:
  Blake3() { blake3_hasher_init(&state_); }
  void update(const void* data, size_t size) { blake3_hasher_update(&state_, data, size); }
  Hash32 finalize() const {
    Hash32 out;
    blake3_hasher_finalize(&state_, out.data(), out.size());
    return out;
  }

 private:
  blake3_hasher state_;
};

inline Hash32 blake3(std::span<const uint8_t> data) {
  if (data.size() <= BLAKE3_CHUNK_LEN) {
    Hash32 out;
    kestrum_blake3_single_chunk(data.data(), data.size(), out.data());
    return out;
  }
  Blake3 h;
  h.update(data.data(), data.size());
  return h.finalize();
}

// The most worker threads one call will use.
inline constexpr uint64_t kMaxHashThreads = 65535;

// The BLAKE3 digest of `data`. Below 2 threads, or when the input is too small for
// extra threads to pay for their start, the calling thread hashes alone; otherwise up
// to `num_threads` threads (the calling thread among them, never more threads than
// there are pieces of work) hash subtrees, and their chaining values are joined.
// Never fails: if a thread cannot be started, the threads that did start finish the
// work.
Hash32 blake3_hash_with_threads(std::span<const uint8_t> data, uint64_t num_threads);

// Adds `data` to `hasher` as blake3_hasher_update would, the whole subtrees it covers
// hashed on up to `num_threads` threads (the calling thread among them) when the input
// is large enough to share: an incremental hasher that takes large pieces on several
// threads, with the digest of the whole stream whatever its pieces were.
void blake3_update_with_threads(blake3_hasher& hasher, std::span<const uint8_t> data, uint64_t num_threads);

// The digest of each input, in order, on up to `num_threads` threads: inputs too small
// to share are hashed several at a time, each on one thread; the large ones one at a
// time on all threads.
std::vector<Hash32> blake3_batch(std::span<const std::span<const uint8_t>> inputs, uint64_t num_threads);

}  // namespace kestrum::crypto
