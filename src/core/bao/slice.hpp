// Bao slices: the nodes of the BLAKE3 tree on the way to a byte range, and the chunks
// holding it, in pre-order after the input length; and the verification of a range
// against a root. A range proof of this system is a slice with the requested bytes
// taken out: the verifier puts the bytes it received back in (rebuilding the standard
// slice any Bao decoder reads) and decodes it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "files/admission.hpp"
#include "hash32.hpp"

namespace kestrum::bao {

// Fills `out` with `size` bytes at `offset` of a source (an outboard, an input).
using ReadAt = std::function<OsResult<void>(uint8_t* out, size_t size, uint64_t offset)>;

// The slice of [start, start + count) of an input of `len` bytes, from its outboard and
// its bytes, with Bao's rules: a count of 0 means 1, a start at or past the end means
// the final chunk, and the range is capped at the end. With `omit_range`, the bytes of
// [start, start + count) and the parents of nodes whose bytes all lie there are left
// out (the proof layout).
OsResult<std::vector<uint8_t>> extract_slice(uint64_t len, const ReadAt& outboard, const ReadAt& input, uint64_t start,
                                             uint64_t count, bool omit_range);

// Decodes a standard slice of [start, start + count) against `root`: every parent and
// chunk on the way is checked before any byte is returned; returns the bytes of the
// range (capped at the end of the input). Trailing bytes after the slice are refused.
// The failure is a message.
std::expected<std::vector<uint8_t>, std::string> decode_slice(const Hash32& root, std::span<const uint8_t> slice,
                                                              uint64_t start, uint64_t count);

// Puts `range` (the bytes of [start, start + range.size())) and the parents it gives
// back into a proof made with `omit_range`, giving the standard slice.
std::expected<std::vector<uint8_t>, std::string> restore_slice(std::span<const uint8_t> proof, uint64_t start,
                                                               std::span<const uint8_t> range);

}  // namespace kestrum::bao
