/*
 * Builds and checks proofs that a byte range belongs to an artifact with a given content root.
 * Both builders end in package_of, which cuts the proof through two read callbacks and runs the
 * public verifier on the result before handing it out. range_reads performs the same extraction
 * with callbacks that only record, so the builder working from fetched bytes can map each later
 * read back into its two flat buffers. Verification puts the caller's range bytes back into the
 * proof and decodes it against the descriptor's root.
 */
#include "bao/range_package.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "bao/outboard.hpp"
#include "bao/slice.hpp"
#include "bao/tree.hpp"
#include "files/output.hpp"
#include "codec/hex.hpp"

namespace kestrum::bao {

namespace {

constexpr std::string_view kBuildContext = "build bao range proof package";
constexpr std::string_view kVerifyContext = "verify bao range proof package";

KestrumError invalid(std::string_view context, std::string message) {
  return KestrumError::validation(context, std::move(message));
}

// The checks of a range against a descriptor that building and verifying share.
std::optional<std::string> range_problem(const content::ContentDescriptor& d, uint64_t start, uint64_t end) {
  // The order matters to callers: once all three tests pass, start < end <= byte_length holds, so
  // the later end - start cannot wrap and is at least 1.
  if (d.byte_length == 0) return "an empty artifact has no range to prove";
  if (start >= end) return "verified range must not be empty";
  if (end > d.byte_length)
    return "verified range ends at " + std::to_string(end) + ", past the artifact's " + std::to_string(d.byte_length) +
           " bytes";
  return std::nullopt;
}

// The callback keeps a reference to the handle, which must therefore outlive it; the size is
// copied.
ReadAt reader_of(const FileHandle& file, uint64_t size) {
  return [&file, size](uint8_t* out, size_t n, uint64_t offset) -> OsResult<void> {
    // Written as subtractions so that a huge offset cannot wrap offset + n past the test. With
    // size 100, a read of 20 at 90 is refused because only 10 bytes remain.
    if (offset > size || size - offset < n) return std::unexpected(OsError{"read past the end"});
    return read_exactly_at(file, out, n, offset);
  };
}

// The proof of [start, end) from its reads, and the package around it, checked.
Result<content::RangeProofPackage> package_of(const content::ContentDescriptor& descriptor, uint64_t start,
                                              uint64_t end, const ReadAt& outboard, const ReadAt& input,
                                              std::span<const uint8_t> range) {
  // The extraction takes a length, not an end, as its fifth argument. The proof it yields lacks
  // the range's own bytes, which is why the check below needs them passed separately.
  auto proof = extract_slice(descriptor.byte_length, outboard, input, start, end - start, true);
  if (!proof) return fail(KestrumError::io(kBuildContext, std::move(proof.error().text)));
  content::RangeProofPackage package{
      .proof_version = "1.0.0",
      .artifact_id = descriptor.artifact_id,
      .content_descriptor = descriptor,
      .content_proof_type = std::string(kBaoOutboardProofType),
      .content_proof_bytes = std::move(*proof),
      .verified_ranges = {content::VerifiedRange{start, end}},
  };
  // The proof must hold for the bytes the artifact has in the range.
  if (auto checked = verify_range_proof_package(package, range); !checked)
    return fail(invalid(kBuildContext, "the file or its outboard does not match the descriptor's content root"));
  return package;
}

}  // namespace

Result<RangeReads> range_reads(uint64_t byte_length, uint64_t start, uint64_t end) {
  // Only byte_length is filled in because range_problem looks at no other field.
  content::ContentDescriptor shape;
  shape.byte_length = byte_length;
  if (auto problem = range_problem(shape, start, end)) return fail(invalid(kBuildContext, *problem));
  // A dry run of the extraction, recording what it reads (what it reads does not depend
  // on the bytes, only on the tree's shape and the range).
  RangeReads reads;
  // Starting from the opposite extremes lets the first read set both ends. Reads of [1024, 2048)
  // and [2048, 3000) end as 1024 and 3000, recorded as offset 1024 and size 1976.
  uint64_t input_from = UINT64_MAX, input_to = 0;
  ReadAt outboard = [&](uint8_t* out, size_t n, uint64_t offset) -> OsResult<void> {
    std::fill(out, out + n, 0);
    // A read is joined only to the span recorded last, and only when it begins exactly where that
    // one ends. Reads of 64 bytes at 72 and 136 become one span of 128 at 72; a next one at 400
    // opens a second span.
    if (!reads.outboard.empty() && reads.outboard.back().offset + reads.outboard.back().size == offset)
      reads.outboard.back().size += n;
    else
      reads.outboard.push_back(ByteSpan{offset, n});
    return {};
  };
  ReadAt input = [&](uint8_t* out, size_t n, uint64_t offset) -> OsResult<void> {
    std::fill(out, out + n, 0);
    input_from = std::min(input_from, offset);
    input_to = std::max(input_to, offset + n);
    return {};
  };
  if (auto ran = extract_slice(byte_length, outboard, input, start, end - start, true); !ran)
    return fail(KestrumError::io(kBuildContext, std::move(ran.error().text)));
  reads.input = ByteSpan{input_from, input_to - input_from};
  return reads;
}

Result<content::RangeProofPackage> build_range_proof_package_from_reads(const content::ContentDescriptor& descriptor,
                                                                        uint64_t start, uint64_t end,
                                                                        std::span<const uint8_t> input,
                                                                        std::span<const uint8_t> outboard_parents) {
  if (auto valid = content::validate_content_descriptor(descriptor); !valid) return fail(std::move(valid.error()));
  auto reads = range_reads(descriptor.byte_length, start, end);
  if (!reads) return fail(std::move(reads.error()));
  uint64_t parents_len = 0;
  for (const auto& span : reads->outboard) parents_len += span.size;
  // Exact lengths are required because outboard_parents carries no offsets: a position in it has
  // meaning only if the spans lie end to end as range_reads lists them. Wrong bytes of the right
  // length pass here and are left to the check in package_of.
  if (input.size() != reads->input.size || outboard_parents.size() != parents_len)
    return fail(invalid(kBuildContext, "the reads hold " + std::to_string(input.size()) + " bytes of the artifact and " +
                                           std::to_string(outboard_parents.size()) + " of its outboard; the range needs " +
                                           std::to_string(reads->input.size) + " and " + std::to_string(parents_len)));
  ReadAt from_outboard = [&](uint8_t* out, size_t n, uint64_t offset) -> OsResult<void> {
    // Where the current span's first byte lies in outboard_parents. With spans of 128 at 72 and 64
    // at 400, a read at 400 skips the first span and copies from position 128.
    uint64_t at = 0;
    for (const auto& span : reads->outboard) {
      // A read must fit inside one span. The second test keeps the subtraction in the third from
      // wrapping.
      if (offset >= span.offset && offset - span.offset <= span.size && span.size - (offset - span.offset) >= n) {
        std::copy_n(outboard_parents.data() + at + (offset - span.offset), n, out);
        return {};
      }
      at += span.size;
    }
    return std::unexpected(OsError{"the outboard read at " + std::to_string(offset) + " was not fetched"});
  };
  ReadAt from_input = [&](uint8_t* out, size_t n, uint64_t offset) -> OsResult<void> {
    if (offset < reads->input.offset || offset - reads->input.offset > input.size() ||
        input.size() - (offset - reads->input.offset) < n)
      return std::unexpected(OsError{"the artifact read at " + std::to_string(offset) + " was not fetched"});
    std::copy_n(input.data() + (offset - reads->input.offset), n, out);
    return {};
  };
  // The artifact's run begins at a chunk boundary, so it can start before the range. For start
  // 1500 and end 1600 the run starts at 1024, and the range is the 100 bytes from position 476 of
  // input.
  return package_of(descriptor, start, end, from_outboard, from_input,
                    input.subspan(start - reads->input.offset, end - start));
}

Result<void> verify_range_proof_package(const content::RangeProofPackage& package,
                                        std::span<const uint8_t> range_bytes) {
  const content::ContentDescriptor& d = package.content_descriptor;
  if (auto valid = content::validate_content_descriptor(d); !valid) return fail(std::move(valid.error()));
  auto failed = [](std::string message) { return fail(invalid(kVerifyContext, std::move(message))); };
  if (package.content_proof_type != kBaoOutboardProofType) return failed("content_proof_type must be bao_outboard_v1");
  if (package.verified_ranges.size() != 1) return failed("verified_ranges must contain exactly one range");
  const auto& range = package.verified_ranges.front();
  if (auto problem = range_problem(d, range.start, range.end)) return failed(*problem);
  if (range_bytes.size() != range.end - range.start)
    return failed("range bytes are " + std::to_string(range_bytes.size()) + " bytes; the verified range holds " +
                  std::to_string(range.end - range.start));
  auto root = codec::hex_decode_exact<32>(d.content_root_hash);
  // Encoding the decoded hash again and comparing leaves one accepted spelling per root, whatever
  // letter case the decoder itself takes.
  if (!root || codec::hex_encode(*root) != d.content_root_hash)
    return failed("content_root_hash is not 64 lowercase hex characters");
  const auto& proof = package.content_proof_bytes;
  // The size is tested first so that read_header has a whole header to read.
  if (proof.size() < kHeaderLen || read_header(proof.data()) != d.byte_length)
    return failed("content proof is not for an artifact of " + std::to_string(d.byte_length) + " bytes");
  auto slice = restore_slice(proof, range.start, range_bytes);
  if (!slice) return failed("content proof: " + slice.error());
  auto decoded = decode_slice(Hash32(*root), *slice, range.start, range.end - range.start);
  if (!decoded) return failed("range bytes do not match content_root_hash: " + decoded.error());
  // The size comparison must come first, as std::equal takes the second sequence's length from the
  // first.
  if (decoded->size() != range_bytes.size() || !std::equal(decoded->begin(), decoded->end(), range_bytes.begin()))
    return failed("range bytes do not match content_root_hash");
  return {};
}

Result<content::RangeProofPackage> build_range_proof_package(const content::ContentDescriptor& descriptor,
                                                             const AdmittedFile& file,
                                                             const std::optional<AdmittedFile>& outboard,
                                                             uint64_t start, uint64_t end, FileThreads threads) {
  if (auto valid = content::validate_content_descriptor(descriptor); !valid) return fail(std::move(valid.error()));
  auto failed = [](std::string message) { return fail(invalid(kBuildContext, std::move(message))); };
  if (auto problem = range_problem(descriptor, start, end)) return failed(*problem);
  if (file.size != descriptor.byte_length)
    return failed("the file is " + std::to_string(file.size) + " bytes; the descriptor says " +
                  std::to_string(descriptor.byte_length));
  // The tree's shape follows from the length alone: 4096 bytes make 4 chunks and so 3 parents, 192
  // bytes after the header.
  const uint64_t expected = outboard_len(file.size);
  // Declared outside the branch so that a computed outboard stays open while parents points to it
  // and package_of reads through it.
  std::optional<FileHandle> computed;
  const FileHandle* parents = nullptr;
  if (outboard) {
    if (outboard->size != expected)
      return failed("the outboard is " + std::to_string(outboard->size) + " bytes; a file of " +
                    std::to_string(file.size) + " bytes has one of " + std::to_string(expected));
    parents = &outboard->file;
  } else {
    // Computed into an unnamed file in the temporary folder (TMPDIR, else /tmp), which
    // the messages name: an outboard is 1/16 of the file, more than a small /tmp holds.
    const std::string folder = temporary_folder();
    auto temporary = open_unnamed_file(folder);
    if (!temporary)
      return fail(KestrumError::io(kBuildContext, "cannot create a temporary outboard in " + folder + ": " +
                                                      temporary.error().text));
    // The returned root serves only to tell success from failure here; a file whose content
    // differs from the descriptor is refused by package_of.
    auto root = write_outboard(file, temporary->fd(), threads);
    if (!root)
      return fail(KestrumError::io(kBuildContext, "computing the outboard in " + folder + " (TMPDIR) failed: " +
                                                      root.error().text));
    computed.emplace(std::move(*temporary));
    parents = &*computed;
  }
  // The proof must hold for the bytes the file has in the range now.
  std::vector<uint8_t> range(end - start);
  // The range is held in memory whole, so memory use grows with end - start.
  if (auto r = read_exactly_at(file.file, range.data(), range.size(), start); !r)
    return fail(KestrumError::io(kBuildContext, std::move(r.error().text)));
  return package_of(descriptor, start, end, reader_of(*parents, expected), reader_of(file.file, file.size), range);
}

}  // namespace kestrum::bao
