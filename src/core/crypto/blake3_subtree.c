// The BLAKE3 reference library compiled together with three entry points that expose
// its subtree kernels, so that subtrees can be hashed on several threads and their
// chaining values joined into the standard digest.
#include "blake3.c"

#include "crypto/blake3_subtree.h"

// With IV as the key and no mode flags this is the default hash mode. The chunk number enters each
// chunk's compression, so a subtree hashed apart gets the values it has inside the whole input.
void kestrum_blake3_subtree_cv_pair(const uint8_t *input, size_t input_len, uint64_t chunk_counter, uint8_t out[64]) {
  compress_subtree_to_parent_node(input, input_len, IV, chunk_counter, 0, out);
}

void kestrum_blake3_parent_cv(const uint8_t children[64], uint8_t out[32]) {
  output_t output = parent_output(children, IV, 0);
  output_chaining_value(&output, out);
}

// Pushes the two halves, not their parent, because this subtree may end the input and its top node
// would then be the root, which is compressed differently. hasher_push_cv first merges stack
// entries according to the chunk number it gets, so left goes first. Eight chunks at counter 8
// push at 8 and 12 and leave the counter at 16.
void kestrum_blake3_hasher_push_subtree(blake3_hasher *self, const uint8_t cv_pair[64], size_t subtree_len) {
  uint64_t subtree_chunks = subtree_len / BLAKE3_CHUNK_LEN;
  uint8_t left[BLAKE3_OUT_LEN];
  uint8_t right[BLAKE3_OUT_LEN];
  memcpy(left, cv_pair, BLAKE3_OUT_LEN);
  memcpy(right, cv_pair + BLAKE3_OUT_LEN, BLAKE3_OUT_LEN);
  hasher_push_cv(self, left, self->chunk.chunk_counter);
  hasher_push_cv(self, right, self->chunk.chunk_counter + subtree_chunks / 2);
  self->chunk.chunk_counter += subtree_chunks;
}

void kestrum_blake3_single_chunk(const uint8_t *input, size_t input_len, uint8_t out[32]) {
  uint32_t cv[8];
  memcpy(cv, IV, sizeof cv);
  // Empty input still takes one all-zero block; 65 bytes give (65 + 63) / 64 = 2 blocks, the last
  // holding 1 byte.
  size_t blocks = input_len == 0 ? 1 : (input_len + BLAKE3_BLOCK_LEN - 1) / BLAKE3_BLOCK_LEN;
  for (size_t i = 0; i < blocks; ++i) {
    uint8_t flags = i == 0 ? CHUNK_START : 0;
    size_t block_len = BLAKE3_BLOCK_LEN;
    const uint8_t *block = input + i * BLAKE3_BLOCK_LEN;
    uint8_t padded[BLAKE3_BLOCK_LEN];
    if (i + 1 == blocks) {
      // An input of up to 64 bytes has a single block, which then carries all three flags.
      flags |= CHUNK_END | ROOT;
      block_len = input_len - i * BLAKE3_BLOCK_LEN;
      memset(padded, 0, sizeof padded);
      // Empty input may come with a null pointer, which memcpy must not be given.
      if (block_len) memcpy(padded, block, block_len);
      block = padded;
    }
    blake3_compress_in_place(cv, block, (uint8_t)block_len, 0, flags);
  }
  store_cv_words(out, cv);
}

size_t kestrum_blake3_hasher_position(const blake3_hasher *self) {
  return (size_t)(self->chunk.chunk_counter * BLAKE3_CHUNK_LEN) + chunk_state_len(&self->chunk);
}

void kestrum_blake3_hasher_flush_chunk(blake3_hasher *self) {
  if (chunk_state_len(&self->chunk) != BLAKE3_CHUNK_LEN) return;
  output_t output = chunk_state_output(&self->chunk);
  uint8_t chunk_cv[BLAKE3_OUT_LEN];
  output_chaining_value(&output, chunk_cv);
  // The push needs the finished chunk's own number, so it comes before the reset.
  hasher_push_cv(self, chunk_cv, self->chunk.chunk_counter);
  chunk_state_reset(&self->chunk, self->key, self->chunk.chunk_counter + 1);
}

size_t kestrum_blake3_chunk_cvs(const uint8_t *input, size_t input_len, uint64_t chunk_counter, uint8_t *out) {
  size_t count = 0;
  while (input_len > 0) {
    // Only the last round can hold a partial chunk, since the others take full batches; with a
    // degree of 16, 20.5 chunks go as 16 and then 5.
    size_t take = input_len < MAX_SIMD_DEGREE * BLAKE3_CHUNK_LEN ? input_len : MAX_SIMD_DEGREE * BLAKE3_CHUNK_LEN;
    size_t n = compress_chunks_parallel(input, take, IV, chunk_counter + count, 0, out + count * BLAKE3_OUT_LEN);
    count += n;
    input += take;
    input_len -= take;
  }
  return count;
}

void kestrum_blake3_chunk_cv(const uint8_t *input, size_t input_len, uint64_t chunk_counter, int root,
                             uint8_t out[32]) {
  blake3_chunk_state state;
  chunk_state_init(&state, IV, 0);
  state.chunk_counter = chunk_counter;
  chunk_state_update(&state, input, input_len);
  output_t output = chunk_state_output(&state);
  if (root)
    output_root_bytes(&output, 0, out, BLAKE3_OUT_LEN);
  else
    output_chaining_value(&output, out);
}

void kestrum_blake3_parent(const uint8_t children[64], int root, uint8_t out[32]) {
  output_t output = parent_output(children, IV, 0);
  if (root)
    output_root_bytes(&output, 0, out, BLAKE3_OUT_LEN);
  else
    output_chaining_value(&output, out);
}

void kestrum_blake3_parent_cvs(const uint8_t *children, size_t count, uint8_t *out) {
  const uint8_t *inputs[MAX_SIMD_DEGREE_OR_2];
  while (count > 0) {
    size_t n = count < MAX_SIMD_DEGREE_OR_2 ? count : MAX_SIMD_DEGREE_OR_2;
    for (size_t i = 0; i < n; ++i) inputs[i] = children + i * 2 * BLAKE3_OUT_LEN;
    // Each parent is one 64-byte block, with counter 0 and no increment because parents carry no
    // position.
    blake3_hash_many(inputs, n, 1, IV, 0, false, PARENT, 0, 0, out);
    children += n * 2 * BLAKE3_OUT_LEN;
    out += n * BLAKE3_OUT_LEN;
    count -= n;
  }
}
