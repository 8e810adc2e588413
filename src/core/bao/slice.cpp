/*
 * Extracts, restores and decodes byte-range slices of a BLAKE3 tree. One recursive walk, visit,
 * fixes the pre-order of nodes for both extraction and restoring, while decode_slice makes the
 * same descent with a hash check at each node. The length header comes first because the tree's
 * shape, and so how many bytes to take next, follows from it. A proof goes through restore_slice,
 * which compares no hashes, and then decode_slice, which does.
 */
#include "bao/slice.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "bao/tree.hpp"
#include "crypto/blake3_subtree.h"

namespace kestrum::bao {

namespace {

// The chunks a slice holds: [first, last].
struct ChunkSpan {
  uint64_t first, last;
};

// With len 3000, start 1000 and count 100, end is 1100 and the span is {0, 1}, since byte 1099
// lies in chunk 1. An empty input gives {0, 0}, its one empty chunk.
ChunkSpan chunks_of(uint64_t len, uint64_t start, uint64_t count) {
  const uint64_t chunks = chunk_count(len);
  if (start >= len) return {chunks - 1, chunks - 1};
  const uint64_t end = std::min(len, start + std::max<uint64_t>(count, 1));
  return {start / kChunkLen, (end - 1) / kChunkLen};
}

// Visits the nodes of a slice in order: `parent(number)` for each parent, `chunk(index)`
// for each chunk; stops at the first false.
template <class P, class C>
bool visit(uint64_t first, uint64_t n, uint64_t number, ChunkSpan span, P& parent, C& chunk) {
  // A single chunk is a leaf and has no parent number, so `number` is unused here.
  if (n == 1) return chunk(first);
  if (!parent(number, first, n)) return false;
  const uint64_t left = left_chunks(n);
  // The span always meets the node being visited, so one comparison per side is enough to tell
  // whether it reaches that half; both halves are visited when it straddles the split. A left
  // subtree of `left` chunks holds left - 1 parents, hence number + 1 for the left child and
  // number + left for the right one. Numbers count skipped subtrees too, so they stay valid as
  // outboard positions.
  if (span.first < first + left && !visit(first, left, number + 1, span, parent, chunk)) return false;
  if (span.last >= first + left && !visit(first + left, n - left, number + left, span, parent, chunk)) return false;
  return true;
}

// The part of chunk `index` inside [start, end): its offsets relative to the chunk.
struct Inside {
  uint64_t from, to;
};

// Whether every byte of the node over chunks [first, first + n) lies in [start, end):
// then the range's bytes give its parents, and a proof leaves them out.
bool covered(uint64_t len, uint64_t first, uint64_t n, uint64_t start, uint64_t end) {
  return first * kChunkLen >= start && node_end(len, first, n) <= end;
}

// Both ends are clamped to the chunk: for chunk [1024, 2048) and range [1500, 1600) the result is
// {476, 576}. A range that misses the chunk gives from == to, an empty part.
Inside inside(uint64_t chunk_start, uint64_t chunk_end, uint64_t start, uint64_t end) {
  const uint64_t from = std::clamp(start, chunk_start, chunk_end);
  const uint64_t to = std::clamp(end, chunk_start, chunk_end);
  return {from - chunk_start, std::max(from, to) - chunk_start};
}

// Reads a slice front to back.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool take(size_t n, const uint8_t** out) {
    // at_ never exceeds the size, so the subtraction cannot wrap, while at_ + n could for a huge
    // n. A failed take moves nothing; a successful one points into the caller's bytes without
    // copying them.
    if (bytes_.size() - at_ < n) return false;
    *out = bytes_.data() + at_;
    at_ += n;
    return true;
  }
  size_t left() const { return bytes_.size() - at_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

}  // namespace

// Example: 8192 bytes and range [2048, 6144) visit parents 0, 1, 3, 4 and 5 and chunks 2 to 5.
// Parents 3 and 5 cover only range bytes, so with omit_range the result is the header and parents
// 0, 1 and 4, 200 bytes in all.
OsResult<std::vector<uint8_t>> extract_slice(uint64_t len, const ReadAt& outboard, const ReadAt& input, uint64_t start,
                                             uint64_t count, bool omit_range) {
  const ChunkSpan span = chunks_of(len, start, count);
  const uint64_t end = std::min(len, start + std::max<uint64_t>(count, 1));
  std::vector<uint8_t> out(kHeaderLen);
  write_header(out.data(), len);
  std::optional<OsError> error;
  auto parent = [&](uint64_t number, uint64_t first, uint64_t n) {
    // Returning true without reading the outboard keeps the walk going, so chunks below an omitted
    // parent are still visited.
    if (omit_range && covered(len, first, n, start, end)) return true;
    const size_t at = out.size();
    out.resize(at + kParentLen);
    auto r = outboard(out.data() + at, kParentLen, kHeaderLen + kParentLen * number);
    if (!r) error = std::move(r.error());
    return r.has_value();
  };
  auto chunk = [&](uint64_t index) {
    const uint64_t chunk_start = index * kChunkLen;
    const uint64_t n = chunk_len(len, index);
    std::vector<uint8_t> bytes(n);
    // Only the empty input has a chunk of no bytes; it needs no read.
    if (n) {
      auto r = input(bytes.data(), n, chunk_start);
      if (!r) {
        error = std::move(r.error());
        return false;
      }
    }
    if (!omit_range) {
      out.insert(out.end(), bytes.begin(), bytes.end());
      return true;
    }
    // What stays is the head before the range and the tail after it, the bytes a verifier needs to
    // hash a partly requested chunk.
    const Inside in = inside(chunk_start, chunk_start + n, start, end);
    out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(in.from));
    out.insert(out.end(), bytes.begin() + static_cast<ptrdiff_t>(in.to), bytes.end());
    return true;
  };
  // Both callbacks set `error` before they return false, so it holds a value here.
  if (!visit(0, chunk_count(len), 0, span, parent, chunk)) return std::unexpected(std::move(*error));
  return out;
}

// Repeats the walk extract_slice made and decides by the same `covered` test which parents the
// proof lacks, so the two must agree on that test and on the order. Wrong range bytes still give a
// well-formed slice; it is decode_slice that rejects them.
std::expected<std::vector<uint8_t>, std::string> restore_slice(std::span<const uint8_t> proof, uint64_t start,
                                                               std::span<const uint8_t> range) {
  Cursor cursor(proof);
  const uint8_t* header;
  if (!cursor.take(kHeaderLen, &header)) return std::unexpected("proof is shorter than its length header");
  const uint64_t len = read_header(header);
  const uint64_t end = start + range.size();
  // end < start catches a sum that wrapped past 2^64. Past this check start is below len, so each
  // chunk visited holds at least one byte of the range.
  if (range.empty() || end > len || end < start)
    return std::unexpected("the range does not lie within the proof's " + std::to_string(len) + " bytes");
  std::vector<uint8_t> out(header, header + kHeaderLen);
  std::string error;
  // The parents of the outermost covered node reached, computed from the range bytes in
  // pre-order; `computed_from` is its number.
  std::vector<uint8_t> computed, cvs;
  uint64_t computed_from = 0, computed_count = 0;
  auto parent = [&](uint64_t number, uint64_t first, uint64_t n) {
    if (covered(len, first, n, start, end)) {
      // Pre-order reaches the outermost covered node first, and its n - 1 parents have consecutive
      // numbers from `number`. The covered nodes below it therefore find their bytes already
      // computed, and the buffer can be reused once the walk leaves that subtree. The initial
      // count of 0 makes the first covered node compute.
      if (number < computed_from || number >= computed_from + computed_count) {
        const uint64_t offset = first * kChunkLen - start;
        const uint64_t bytes = node_end(len, first, n) - first * kChunkLen;
        cvs.resize(32 * n);
        computed.resize(kParentLen * (n - 1));
        // `first` is passed because BLAKE3 mixes the chunk's index into its chaining value.
        kestrum_blake3_chunk_cvs(range.data() + offset, bytes, first, cvs.data());
        uint8_t top[32];
        // `top` is dropped: the parent above already holds it. The root flag would change only
        // this value, not the stored pairs, so false serves even when the whole tree is covered.
        join_parents(cvs.data(), n, computed.data(), 0, false, top);
        computed_from = number;
        computed_count = n - 1;
      }
      const uint8_t* node = computed.data() + kParentLen * (number - computed_from);
      out.insert(out.end(), node, node + kParentLen);
      return true;
    }
    const uint8_t* node;
    if (!cursor.take(kParentLen, &node)) return error = "proof is truncated", false;
    out.insert(out.end(), node, node + kParentLen);
    return true;
  };
  auto chunk = [&](uint64_t index) {
    const uint64_t chunk_start = index * kChunkLen;
    const uint64_t n = chunk_len(len, index);
    const Inside in = inside(chunk_start, chunk_start + n, start, end);
    const uint8_t* before;
    const uint8_t* after;
    if (!cursor.take(in.from, &before)) return error = "proof is truncated", false;
    out.insert(out.end(), before, before + in.from);
    // The chunk meets the range, so chunk_start + in.from is at least start and the offset cannot
    // go negative.
    const uint8_t* given = range.data() + (chunk_start + in.from - start);
    out.insert(out.end(), given, given + (in.to - in.from));
    if (!cursor.take(n - in.to, &after)) return error = "proof is truncated", false;
    out.insert(out.end(), after, after + (n - in.to));
    return true;
  };
  if (!visit(0, chunk_count(len), 0, chunks_of(len, start, range.size()), parent, chunk))
    return std::unexpected(error);
  // Leftover bytes mean the proof was made for another range or length.
  if (cursor.left()) return std::unexpected("proof has " + std::to_string(cursor.left()) + " bytes past its end");
  return out;
}

std::expected<std::vector<uint8_t>, std::string> decode_slice(const Hash32& root, std::span<const uint8_t> slice,
                                                              uint64_t start, uint64_t count) {
  Cursor cursor(slice);
  const uint8_t* header;
  if (!cursor.take(kHeaderLen, &header)) return std::unexpected("slice is shorter than its length header");
  const uint64_t len = read_header(header);
  const ChunkSpan span = chunks_of(len, start, count);
  // With a count of 0, end equals start: the chunk holding start is still checked, but no bytes
  // are returned.
  const uint64_t end = std::min(len, start + count);
  std::vector<uint8_t> out;
  std::string error;
  // Checks the node over chunks [first, first + n) against `expected`, then descends.
  auto check = [&](auto& self, uint64_t first, uint64_t n, const uint8_t* expected, bool root_node) -> bool {
    uint8_t cv[32];
    if (n == 1) {
      const uint64_t size = chunk_len(len, first);
      const uint8_t* bytes;
      if (!cursor.take(size, &bytes)) return error = "slice is truncated", false;
      // The root flag is set here only for an input of a single chunk, whose hash is the root
      // itself.
      kestrum_blake3_chunk_cv(bytes, size, first, root_node, cv);
      if (std::memcmp(cv, expected, 32) != 0) return error = "chunk " + std::to_string(first) + " does not match the root", false;
      // A start past the end of the input leaves end below start; raising it to start makes the
      // part empty. The final chunk is still checked against the root.
      const Inside in = inside(first * kChunkLen, first * kChunkLen + size, start, std::max(start, end));
      out.insert(out.end(), bytes + in.from, bytes + in.to);
      return true;
    }
    const uint8_t* node;
    if (!cursor.take(kParentLen, &node)) return error = "slice is truncated", false;
    kestrum_blake3_parent(node, root_node, cv);
    if (std::memcmp(cv, expected, 32) != 0) return error = "a parent node does not match the root", false;
    const uint64_t left = left_chunks(n);
    // The parent's two halves are the expected values of its children. They are used only after
    // the parent itself matched, so trust passes down from the root.
    if (span.first < first + left && !self(self, first, left, node, false)) return false;
    if (span.last >= first + left && !self(self, first + left, n - left, node + 32, false)) return false;
    return true;
  };
  if (len / kChunkLen > (uint64_t{1} << 54)) return std::unexpected("slice length header is out of range");
  // Bytes gathered in `out` before a later mismatch are dropped with it, as only the error is
  // returned.
  if (!check(check, 0, chunk_count(len), root.data(), true)) return std::unexpected(error);
  if (cursor.left()) return std::unexpected("slice has " + std::to_string(cursor.left()) + " bytes past its end");
  return out;
}

}  // namespace kestrum::bao
