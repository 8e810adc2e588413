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

#include "content/content.hpp"
#include "error.hpp"
#include "files/admission.hpp"
#include "files/roots.hpp"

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

// Checks `range_bytes` against the package: one non-empty range within the artifact,
// and a proof that decodes to exactly these bytes under the descriptor's content root.
// Validation errors with the context "verify bao range proof package".
Result<void> verify_range_proof_package(const content::RangeProofPackage& package,
                                        std::span<const uint8_t> range_bytes);

}  // namespace kestrum::bao
