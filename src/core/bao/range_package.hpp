// Range proof packages of type "bao_outboard_v1": the bytes of one range of an artifact,
// proved against the content root of its descriptor by the Bao slice of that range with
// the range's own bytes taken out (content_proof_bytes). The verifier supplies the range
// bytes it received, rebuilds the standard slice and decodes it: a proof of a 1 MiB
// range of any file is a few KiB (64 bytes per tree level and the ends of the range's
// first and last chunks), and no byte outside the range is needed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "content/content.hpp"
#include "error.hpp"
#include "files/admission.hpp"
#include "files/roots.hpp"
#include "json/fields.hpp"

namespace kestrum::bao {

inline constexpr std::string_view kBaoOutboardProofType = "bao_outboard_v1";

// The package for [start, end) of `file`, which `descriptor` describes. With an outboard
// (its parents are read, nothing else of it), only the range's chunks of the file are
// read; without one the outboard is computed into a temporary file first (on `threads`).
// The proof is checked against the descriptor before it is returned, so a file or an
// outboard that does not match the descriptor is refused.
Result<content::RangeProofPackage> build_range_proof_package(const content::ContentDescriptor& descriptor,
                                                             const AdmittedFile& file,
                                                             const std::optional<AdmittedFile>& outboard,
                                                             uint64_t start, uint64_t end, FileThreads threads);

// What a range proof of [start, end) of an artifact of `byte_length` bytes reads: one
// run of the artifact (the range's chunks, whole) and the outboard's parents on the way
// to it (adjacent ones joined), in increasing order. A proof can thus be cut from an
// artifact and an outboard held elsewhere (objects in a bucket) with ranged reads of
// exactly these bytes.
struct ByteSpan {
  uint64_t offset = 0;
  uint64_t size = 0;

  static constexpr std::string_view json_name = "ByteSpan";
  static constexpr auto json_fields() {
    return std::tuple{json::field("offset", &ByteSpan::offset), json::field("size", &ByteSpan::size)};
  }
};

struct RangeReads {
  ByteSpan input;
  std::vector<ByteSpan> outboard;

  static constexpr std::string_view json_name = "RangeReads";
  static constexpr auto json_fields() {
    return std::tuple{json::field("input", &RangeReads::input), json::field("outboard", &RangeReads::outboard)};
  }
};

// Validation errors under "build bao range proof package" for a range that is empty or
// does not lie within the artifact.
Result<RangeReads> range_reads(uint64_t byte_length, uint64_t start, uint64_t end);

// The package for [start, end) of the artifact `descriptor` describes, from the bytes
// `range_reads` names: `input` the artifact's run, `outboard_parents` the outboard's
// spans one after the other. Checked against the descriptor like any package.
Result<content::RangeProofPackage> build_range_proof_package_from_reads(const content::ContentDescriptor& descriptor,
                                                                        uint64_t start, uint64_t end,
                                                                        std::span<const uint8_t> input,
                                                                        std::span<const uint8_t> outboard_parents);

// Checks `range_bytes` against the package: one non-empty range within the artifact,
// and a proof that decodes to exactly these bytes under the descriptor's content root.
// Validation errors with the context "verify bao range proof package".
Result<void> verify_range_proof_package(const content::RangeProofPackage& package,
                                        std::span<const uint8_t> range_bytes);

}  // namespace kestrum::bao
