#include "crypto/blake3.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <vector>

#include "workers.hpp"

namespace kestrum::crypto {

namespace {

constexpr size_t kChunkLen = BLAKE3_CHUNK_LEN;
// Each piece of work covers at least this many bytes.
constexpr size_t kMinLeafLen = 128 * 1024;
// An extra thread is worth starting only for this much input.
constexpr size_t kBytesPerThread = 512 * 1024;
// Aim for this many pieces per thread, to even out their finishing times.
constexpr size_t kLeavesPerThread = 4;

struct Leaf {
  const uint8_t* input;
  size_t len;
  uint64_t chunk_counter;
  uint8_t cv_pair[64];
};

// A whole subtree that the hasher would take in one step: `len` bytes (a power of
// two number of chunks) starting at chunk `chunk_counter`, split into leaves
// [first_leaf, first_leaf + leaf_count).
struct Segment {
  size_t len;
  size_t first_leaf;
  size_t leaf_count;
};

size_t round_down_to_power_of_2(uint64_t x) {
  return size_t{1} << (63 - std::countl_zero(x | 1));
}

void hash_leaves(std::vector<Leaf>& leaves, std::atomic<size_t>& next) {
  for (;;) {
    size_t i = next.fetch_add(1, std::memory_order_relaxed);
    if (i >= leaves.size()) return;
    Leaf& leaf = leaves[i];
    kestrum_blake3_subtree_cv_pair(leaf.input, leaf.len, leaf.chunk_counter, leaf.cv_pair);
  }
}

// Joins the chaining values of a segment's leaves up to the two children of the
// segment's root.
void join_leaves(const Leaf* leaves, size_t count, uint8_t out_pair[64]) {
  if (count == 1) {
    std::memcpy(out_pair, leaves[0].cv_pair, 64);
    return;
  }
  std::vector<uint8_t> level(count * 32);
  for (size_t i = 0; i < count; ++i) kestrum_blake3_parent_cv(leaves[i].cv_pair, &level[32 * i]);
  while (count > 2) {
    for (size_t i = 0; i < count / 2; ++i) kestrum_blake3_parent_cv(&level[64 * i], &level[32 * i]);
    count /= 2;
  }
  std::memcpy(out_pair, level.data(), 64);
}

// Pushes into `hasher` (whose chunk state is empty, standing at chunk `counter`) the
// whole subtrees at the start of `data` from which leaves of `leaf_len` bytes can be
// cut, hashed on up to `threads` threads; always leaves at least the final chunk.
// Returns the bytes consumed.
size_t push_subtrees(blake3_hasher& hasher, std::span<const uint8_t> data, uint64_t counter, uint64_t threads,
                     size_t leaf_len) {
  const size_t len = data.size();
  std::vector<Segment> segments;
  std::vector<Leaf> leaves;
  size_t pos = 0;
  while (len - pos > kChunkLen) {
    size_t subtree_len = round_down_to_power_of_2(len - pos);
    while (((subtree_len - 1) & (counter * kChunkLen)) != 0) subtree_len /= 2;
    if (subtree_len < leaf_len) break;
    Segment seg{subtree_len, leaves.size(), subtree_len / leaf_len};
    for (size_t k = 0; k < seg.leaf_count; ++k)
      leaves.push_back(Leaf{data.data() + pos + k * leaf_len, leaf_len, counter + k * (leaf_len / kChunkLen), {}});
    segments.push_back(seg);
    pos += subtree_len;
    counter += subtree_len / kChunkLen;
  }
  if (leaves.size() < 2) return 0;

  std::atomic<size_t> next{0};
  Workers workers(std::min<size_t>(threads, leaves.size()) - 1, [&] { hash_leaves(leaves, next); });
  hash_leaves(leaves, next);
  workers.join();
  for (const Segment& seg : segments) {
    uint8_t pair[64];
    join_leaves(&leaves[seg.first_leaf], seg.leaf_count, pair);
    kestrum_blake3_hasher_push_subtree(&hasher, pair, seg.len);
  }
  return pos;
}

// Leaves of equal power-of-two size, about kLeavesPerThread per thread.
size_t leaf_len_for(size_t len, uint64_t threads) {
  return std::max(kMinLeafLen, round_down_to_power_of_2(len / (threads * kLeavesPerThread)));
}

uint64_t useful_threads(size_t len, uint64_t num_threads) {
  return std::min<uint64_t>({num_threads, kMaxHashThreads, len / kBytesPerThread});
}

}  // namespace

Hash32 blake3_hash_with_threads(std::span<const uint8_t> data, uint64_t num_threads) {
  const uint64_t threads = useful_threads(data.size(), num_threads);
  if (threads < 2) return blake3(data);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  // The hasher consumes the input as a run of whole subtrees of decreasing size,
  // always leaving at least the final chunk for finalisation.
  const size_t pos = push_subtrees(hasher, data, 0, threads, leaf_len_for(data.size(), threads));
  if (pos == 0) return blake3(data);
  blake3_hasher_update(&hasher, data.data() + pos, data.size() - pos);
  Hash32 out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

void blake3_update_with_threads(blake3_hasher& hasher, std::span<const uint8_t> data, uint64_t num_threads) {
  const uint64_t threads = useful_threads(data.size(), num_threads);
  const size_t leaf_len = leaf_len_for(data.size(), std::max<uint64_t>(threads, 1));
  const size_t position = kestrum_blake3_hasher_position(&hasher);
  // Up to the next leaf boundary through the hasher itself, so that whole subtrees
  // start where the hasher then stands.
  const size_t head = (leaf_len - position % leaf_len) % leaf_len;
  if (threads < 2 || head + 2 * leaf_len >= data.size()) {
    blake3_hasher_update(&hasher, data.data(), data.size());
    return;
  }
  blake3_hasher_update(&hasher, data.data(), head);
  kestrum_blake3_hasher_flush_chunk(&hasher);
  auto rest = data.subspan(head);
  const size_t pos = push_subtrees(hasher, rest, hasher.chunk.chunk_counter, threads, leaf_len);
  blake3_hasher_update(&hasher, rest.data() + pos, rest.size() - pos);
}

std::vector<Hash32> blake3_batch(std::span<const std::span<const uint8_t>> inputs, uint64_t num_threads) {
  std::vector<Hash32> out(inputs.size());
  const uint64_t threads = std::min<uint64_t>({num_threads, kMaxHashThreads, inputs.size()});
  // An input worth splitting over the threads.
  auto large = [&](std::span<const uint8_t> input) {
    return threads >= 2 && input.size() / kBytesPerThread >= threads;
  };
  if (threads >= 2) {
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < inputs.size();)
        if (!large(inputs[i])) out[i] = blake3(inputs[i]);
    };
    // An extra thread only for enough bytes to pay for its start.
    uint64_t small_bytes = 0;
    for (auto input : inputs)
      if (!large(input)) small_bytes += input.size();
    const uint64_t helpers = std::min<uint64_t>(threads - 1, small_bytes / kBytesPerThread);
    Workers workers(static_cast<size_t>(helpers), work);
    work();
    workers.join();
  }
  for (size_t i = 0; i < inputs.size(); ++i)
    if (threads < 2 || large(inputs[i])) out[i] = blake3_hash_with_threads(inputs[i], num_threads);
  return out;
}

}  // namespace kestrum::crypto
