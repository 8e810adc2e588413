// Range proofs under hostile input: a valid proof of a range of a fixed artifact, with
// bytes of the proof and of the range changed as the input says, or a proof made of the
// input itself. No crash, and a proof that verifies always returns the artifact's own
// bytes of the range.
#include <cstring>
#include <vector>

#include "bao/slice.hpp"
#include "bao/tree.hpp"
#include "crypto/blake3.hpp"
#include "crypto/blake3_subtree.h"
#include "fuzz_check.hpp"

using namespace kestrum;

namespace {

// A 9000-byte artifact (nine chunks) and its outboard, made once.
struct Artifact {
  std::vector<uint8_t> bytes, outboard;
  Hash32 root;
  Artifact() : bytes(9000) {
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
    root = crypto::blake3(bytes);
    outboard.resize(bao::outboard_len(bytes.size()));
    bao::write_header(outboard.data(), bytes.size());
  }
  static bao::ReadAt reader(const std::vector<uint8_t>& v) {
    return [&v](uint8_t* out, size_t n, uint64_t at) -> OsResult<void> {
      if (at > v.size() || v.size() - at < n) return std::unexpected(OsError{"past the end"});
      std::memcpy(out, v.data() + at, n);
      return {};
    };
  }
};

// Parents of the artifact's tree in pre-order, computed directly.
void fill_outboard(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& outboard) {
  const uint64_t chunks = bao::chunk_count(bytes.size());
  auto cv = [&](auto& self, uint64_t first, uint64_t n, uint64_t number, uint8_t out[32]) -> void {
    if (n == 1) {
      kestrum_blake3_chunk_cv(bytes.data() + first * bao::kChunkLen, bao::chunk_len(bytes.size(), first), first, 0,
                              out);
      return;
    }
    const uint64_t left = bao::left_chunks(n);
    uint8_t* node = outboard.data() + bao::kHeaderLen + bao::kParentLen * number;
    self(self, first, left, number + 1, node);
    self(self, first + left, n - left, number + left, node + 32);
    kestrum_blake3_parent(node, 0, out);
  };
  uint8_t top[32];
  cv(cv, 0, chunks, 0, top);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Artifact a = [] {
    Artifact made;
    fill_outboard(made.bytes, made.outboard);
    return made;
  }();
  if (size < 4) return 0;
  const uint64_t start = (uint64_t{data[0]} << 8 | data[1]) % a.bytes.size();
  const uint64_t end = start + 1 + (uint64_t{data[2]} << 8 | data[3]) % (a.bytes.size() - start);
  data += 4;
  size -= 4;
  std::vector<uint8_t> range(a.bytes.begin() + static_cast<ptrdiff_t>(start),
                             a.bytes.begin() + static_cast<ptrdiff_t>(end));
  if (size > 0 && data[0] & 1) {
    // The input is the proof.
    auto slice = bao::restore_slice(std::span<const uint8_t>(data + 1, size - 1), start, range);
    if (slice) {
      auto decoded = bao::decode_slice(a.root, *slice, start, end - start);
      KESTRUM_FUZZ_CHECK(!decoded || *decoded == range);
    }
    return 0;
  }
  auto proof = bao::extract_slice(a.bytes.size(), Artifact::reader(a.outboard), Artifact::reader(a.bytes), start,
                                  end - start, true);
  KESTRUM_FUZZ_CHECK(proof.has_value());
  // Changes: pairs of (position, xor) into the proof, then the range.
  std::vector<uint8_t> given = range;
  bool changed = false;
  for (size_t i = 1; i + 2 < size; i += 3) {
    std::vector<uint8_t>& target = data[i] & 1 ? given : *proof;
    if (target.empty()) continue;
    const size_t at = (size_t{data[i + 1]} << 8 | data[i + 2]) % target.size();
    target[at] ^= data[i] | 1;
    changed = true;
  }
  auto slice = bao::restore_slice(*proof, start, given);
  auto decoded = slice ? bao::decode_slice(a.root, *slice, start, end - start)
                       : std::expected<std::vector<uint8_t>, std::string>(std::unexpected(slice.error()));
  if (!changed) KESTRUM_FUZZ_CHECK(decoded.has_value() && *decoded == range);
  // Whatever verifies is the artifact's own bytes.
  KESTRUM_FUZZ_CHECK(!decoded || (*decoded == range && given == range));
  return 0;
}
