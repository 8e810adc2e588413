/*
 * Builds, cuts and checks Bao range proofs, taking descriptors and packages as JSON. There are two
 * routes to a package: from files on disk, optionally with an outboard written earlier by
 * bao_outboard_file, or from bytes the caller fetched after asking bao_range_reads_json which ones
 * are needed. Either package goes to the same verification, which needs the range's bytes but not
 * the whole artifact.
 */
#include "api/ranges.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bao/outboard.hpp"
#include "bao/range_package.hpp"
#include "content/content.hpp"
#include "files/admission.hpp"
#include "files/output.hpp"

namespace kestrum::api {

namespace {

constexpr std::string_view kOutboardContext = "build bao outboard";
constexpr std::string_view kPackageContext = "build bao range proof package";

}  // namespace

Result<Hash32> bao_outboard_file(std::string_view path, std::string_view outboard_path,
                                 std::optional<uint64_t> num_threads) {
  auto file = admit_file(path, kOutboardContext);
  if (!file) return fail(std::move(file.error()));
  const std::string out_path(outboard_path);
  // The system calls below take a C string, which ends at the first NUL: "a\0b" would be checked
  // and created as "a".
  if (out_path.find('\0') != std::string::npos)
    return fail(KestrumError::validation(kOutboardContext, "outboard path contains a NUL byte"));
  struct stat st;
  // lstat does not follow links, so even a dangling symlink counts as existing. This early look
  // only spares the hashing of a large file; the name can still be taken before publishing, which
  // is handled below.
  if (::lstat(out_path.c_str(), &st) == 0)
    return fail(KestrumError::io(kOutboardContext, "outboard path already exists: " + out_path));
  // Written under no name and named once whole: a kill or a full disk leaves nothing.
  auto pending = create_pending_file(out_path, 0644);
  if (!pending) return fail(KestrumError::io(kOutboardContext, std::move(pending.error().text)));
  auto root = bao::write_outboard(*file, pending->file.fd(), num_threads);
  if (!root) return fail(KestrumError::io(kOutboardContext, std::move(root.error().text)));
  if (auto published = publish_pending_file(*pending); !published) {
    // The error is recognised by its text, so publish_pending_file has to report EEXIST in exactly
    // os_error's words for this branch to be taken. It covers a file that appeared after the
    // lstat, and gives the same message as that check.
    if (published.error().text == os_error(EEXIST).text)
      return fail(KestrumError::io(kOutboardContext, "outboard path already exists: " + out_path));
    return fail(KestrumError::io(kOutboardContext, std::move(published.error().text)));
  }
  return *root;
}

Result<std::string> bao_range_proof_package_json(std::string_view content_descriptor_json, std::string_view path,
                                                 uint64_t start, uint64_t end,
                                                 std::optional<std::string_view> outboard_path,
                                                 std::optional<uint64_t> num_threads) {
  auto descriptor = json::from_json<content::ContentDescriptor>("parse content descriptor", content_descriptor_json);
  if (!descriptor) return fail(std::move(descriptor.error()));
  auto file = admit_file(path, kPackageContext);
  if (!file) return fail(std::move(file.error()));
  std::optional<AdmittedFile> outboard;
  if (outboard_path) {
    // A given outboard that cannot be admitted ends the call; it does not fall back to computing
    // one.
    auto admitted = admit_file(*outboard_path, kPackageContext);
    if (!admitted) return fail(std::move(admitted.error()));
    outboard.emplace(std::move(*admitted));
  }
  auto package = bao::build_range_proof_package(*descriptor, *file, outboard, start, end, num_threads);
  if (!package) return fail(std::move(package.error()));
  return json::to_json(*package);
}

Result<std::string> bao_range_reads_json(uint64_t byte_length, uint64_t start, uint64_t end) {
  auto reads = bao::range_reads(byte_length, start, end);
  if (!reads) return fail(std::move(reads.error()));
  return json::to_json(*reads);
}

Result<std::string> bao_range_proof_package_from_reads_json(std::string_view content_descriptor_json, uint64_t start,
                                                            uint64_t end, std::span<const uint8_t> input,
                                                            std::span<const uint8_t> outboard_parents) {
  auto descriptor = json::from_json<content::ContentDescriptor>("parse content descriptor", content_descriptor_json);
  if (!descriptor) return fail(std::move(descriptor.error()));
  // No file is opened on this route. Both spans must belong to the same start, end and artifact
  // length as the reads they were fetched for.
  auto package = bao::build_range_proof_package_from_reads(*descriptor, start, end, input, outboard_parents);
  if (!package) return fail(std::move(package.error()));
  return json::to_json(*package);
}

Result<std::vector<uint8_t>> verify_bao_range_proof_package_json(std::string_view range_proof_package_json,
                                                                 std::span<const uint8_t> range_bytes) {
  auto package = json::from_json<content::RangeProofPackage>("parse range proof package", range_proof_package_json);
  if (!package) return fail(std::move(package.error()));
  if (auto verified = bao::verify_range_proof_package(*package, range_bytes); !verified)
    return fail(std::move(verified.error()));
  // A copy of the caller's bytes, made only after the check passed, so a caller that uses just the
  // result never handles unproven bytes.
  return std::vector<uint8_t>(range_bytes.begin(), range_bytes.end());
}

}  // namespace kestrum::api
