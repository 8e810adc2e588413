#ifndef KESTRUM_CRYPTO_BLAKE3_SUBTREE_H
#define KESTRUM_CRYPTO_BLAKE3_SUBTREE_H

#include <stddef.h>
#include <stdint.h>

#include "blake3.h"

#ifdef __cplusplus
extern "C" {
#endif

// The two child chaining values of the subtree over `input` (more than one chunk,
// a power-of-two number of chunks unless it ends the input), whose first chunk has
// number `chunk_counter`.
void kestrum_blake3_subtree_cv_pair(const uint8_t *input, size_t input_len, uint64_t chunk_counter, uint8_t out[64]);

// The chaining value of a non-root parent node over two child chaining values.
void kestrum_blake3_parent_cv(const uint8_t children[64], uint8_t out[32]);

// Adds a hashed subtree of `subtree_len` bytes (its two child chaining values) to a
// hasher whose chunk state is empty, exactly as blake3_hasher_update would.
void kestrum_blake3_hasher_push_subtree(blake3_hasher *self, const uint8_t cv_pair[64], size_t subtree_len);

// How many bytes the hasher has taken.
size_t kestrum_blake3_hasher_position(const blake3_hasher *self);

// When the hasher's chunk state holds a whole chunk, adds that chunk's chaining value
// to the stack and starts the next chunk, as blake3_hasher_update does once more input
// follows. Only for a hasher that will take more input.
void kestrum_blake3_hasher_flush_chunk(blake3_hasher *self);

// The chaining values of the chunks of `input` (whole chunks, the last one possibly
// partial, never empty), the first being chunk `chunk_counter`, 32 bytes each into
// `out`, several chunks at a time with the SIMD kernels. Returns how many.
size_t kestrum_blake3_chunk_cvs(const uint8_t *input, size_t input_len, uint64_t chunk_counter, uint8_t *out);

// The chaining value of one chunk (at most 1024 bytes, empty only for the empty input)
// numbered `chunk_counter`; with `root`, its root hash instead.
void kestrum_blake3_chunk_cv(const uint8_t *input, size_t input_len, uint64_t chunk_counter, int root,
                             uint8_t out[32]);

// The chaining value of a parent node over two child chaining values; with `root`, the
// root hash instead.
void kestrum_blake3_parent(const uint8_t children[64], int root, uint8_t out[32]);

// The chaining values of `count` non-root parents whose children are the 2 * count
// chaining values laid out at `children`, several at a time with the SIMD kernels.
void kestrum_blake3_parent_cvs(const uint8_t *children, size_t count, uint8_t *out);

// The BLAKE3 digest of an input of at most one chunk (1024 bytes), computed with one
// compression per block and none of the incremental hasher's bookkeeping.
void kestrum_blake3_single_chunk(const uint8_t *input, size_t input_len, uint8_t out[32]);

#ifdef __cplusplus
}
#endif

#endif
