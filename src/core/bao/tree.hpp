// The shape of the BLAKE3 tree that the Bao encodings lay out: 1024-byte chunks, each
// parent over a left subtree of the largest power of two of chunks below its size, and
// the parents numbered in pre-order (a parent, its left subtree, its right subtree).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/blake3_subtree.h"

namespace kestrum::bao {

inline constexpr uint64_t kChunkLen = 1024;
inline constexpr size_t kHeaderLen = 8;   // the input length, 8 bytes little-endian
inline constexpr size_t kParentLen = 64;  // two child chaining values

// Chunks of an input of `len` bytes: at least one (the empty input is one empty chunk).
inline uint64_t chunk_count(uint64_t len) {
  return len == 0 ? 1 : (len - 1) / kChunkLen + 1;
}

// Chunks in the left subtree of a parent over `n` >= 2 chunks.
inline uint64_t left_chunks(uint64_t n) {
  return uint64_t{1} << (63 - std::countl_zero(n - 1));
}

// Bytes of chunk `index` of an input of `len` bytes.
inline uint64_t chunk_len(uint64_t len, uint64_t index) {
  uint64_t start = index * kChunkLen;
  return len - start < kChunkLen ? len - start : kChunkLen;
}

// The end (exclusive) of the bytes of the node over chunks [first, first + n) of an
// input of `len` bytes, where first < chunk_count(len). Never computes
// (first + n) * kChunkLen, which wraps past 2^64 for a length near the top of the range
// (a hostile length header can claim one).
inline uint64_t node_end(uint64_t len, uint64_t first, uint64_t n) {
  const uint64_t begin = first * kChunkLen;
  return n > (len - begin) / kChunkLen ? len : begin + n * kChunkLen;
}

inline uint64_t outboard_len(uint64_t len) {
  return kHeaderLen + kParentLen * (chunk_count(len) - 1);
}

// The pre-order number of the parent over chunks [first, first + n) (n >= 2), a node of
// the tree of `chunks` chunks; its 64 bytes sit at kHeaderLen + kParentLen * number
// in the outboard.
inline uint64_t parent_number(uint64_t chunks, uint64_t first, uint64_t n) {
  uint64_t start = 0, size = chunks, number = 0;
  while (start != first || size != n) {
    const uint64_t left = left_chunks(size);
    if (first < start + left) {
      number += 1;
      size = left;
    } else {
      number += left;
      start += left;
      size -= left;
    }
  }
  return number;
}

inline void write_header(uint8_t out[kHeaderLen], uint64_t len) {
  for (size_t i = 0; i < kHeaderLen; ++i) out[i] = static_cast<uint8_t>(len >> (8 * i));
}

inline uint64_t read_header(const uint8_t in[kHeaderLen]) {
  uint64_t len = 0;
  for (size_t i = 0; i < kHeaderLen; ++i) len |= uint64_t{in[i]} << (8 * i);
  return len;
}

// The parents over the chaining values `cvs` of `n` consecutive nodes (chunks), in
// pre-order into `parents` from position `number`; `out` gets their top's chaining
// value (its root hash when `root`).
inline void join_parents(const uint8_t* cvs, uint64_t n, uint8_t* parents, uint64_t number, bool root,
                         uint8_t out[32]) {
  if (n == 1) {
    std::memcpy(out, cvs, 32);
    return;
  }
  const uint64_t left = left_chunks(n);
  uint8_t* node = parents + kParentLen * number;
  join_parents(cvs, left, parents, number + 1, false, node);
  join_parents(cvs + 32 * left, n - left, parents, number + left, false, node + 32);
  kestrum_blake3_parent(node, root, out);
}

}  // namespace kestrum::bao
