/*
 * Turns a file path into a content root, a JSON descriptor or a JSON full-root proof package, and
 * checks such a package against a file. The producing functions admit the path through one helper,
 * so a refused path keeps its error kind while later failures become Runtime errors. Descriptor
 * and package share describe(), which fills in absent text fields before hashing; the package is
 * then built from the descriptor alone. Verification runs the other way: parse the package, read
 * the file, check the bytes and hand those same bytes back.
 */
#include "api/content.hpp"

#include "codec/hex.hpp"
#include "codec/utf8.hpp"
#include "content/content.hpp"
#include "files/admission.hpp"
#include "files/roots.hpp"

namespace kestrum::api {

namespace {

// The last component of a canonical path, when it is valid UTF-8.
std::string default_artifact_id(const std::string& canonical) {
  // For "/data/set.bin" the last slash is at index 5, so the name is "set.bin". A path that ends
  // in a slash leaves an empty name and gets the fallback.
  size_t slash = canonical.find_last_of('/');
  std::string name = slash == std::string::npos ? canonical : canonical.substr(slash + 1);
  if (name.empty() || !codec::is_valid_utf8(name)) return "artifact";
  return name;
}

constexpr std::string_view kDescribeContext = "build content descriptor";

// Admission failures are reported by kind; everything past admission, opening a file
// that is there included, as a failure to describe it.
Result<AdmittedFile> admit_for_description(std::string_view path) {
  auto file = admit_file(path, kDescribeContext);
  // Only errors that are not admission failures are recast; an admission failure leaves by the
  // return below with its kind intact.
  if (!file && !is_admission_failure(file.error())) return fail(std::move(file.error()).as_runtime());
  return file;
}

Result<content::ContentDescriptor> describe(std::string_view path, uint64_t chunk_size,
                                            std::optional<std::string_view> artifact_id,
                                            std::optional<std::string_view> media_type,
                                            std::optional<std::string_view> created_at) {
  auto file = admit_for_description(path);
  if (!file) return fail(std::move(file.error()));
  // The default id comes from the canonical path, not from the caller's spelling of it. Only
  // absence triggers a default: an artifact id or media type given as an empty string is passed on
  // as it is.
  return failures_as_runtime(content::hash_file_content_descriptor(
      *file, chunk_size, artifact_id ? std::string(*artifact_id) : default_artifact_id(file->canonical_path),
      std::string(media_type.value_or("application/octet-stream")),
      std::string(created_at.value_or("1970-01-01T00:00:00Z"))));
}

}  // namespace

// The root alone, with the descriptor's rules and failures.
Result<Hash32> blake3_content_root(std::string_view path, uint64_t chunk_size, std::optional<uint64_t> num_threads) {
  auto file = admit_for_description(path);
  if (!file) return fail(std::move(file.error()));
  // Checked after admission, so a refused path is reported ahead of a zero chunk size. The size is
  // not handed to the hashing call and so cannot alter the root.
  if (chunk_size == 0) return fail(KestrumError::runtime(kDescribeContext, "chunk_size must be greater than zero"));
  return failures_as_runtime(hash_file_root(*file, num_threads, kDescribeContext));
}

Result<std::string> content_descriptor_json(std::string_view path, uint64_t chunk_size, std::optional<uint64_t>,
                                            std::optional<std::string_view> artifact_id,
                                            std::optional<std::string_view> media_type,
                                            std::optional<std::string_view> created_at) {
  auto descriptor = describe(path, chunk_size, artifact_id, media_type, created_at);
  if (!descriptor) return fail(std::move(descriptor.error()));
  return json::to_json(*descriptor);
}

Result<std::string> full_root_proof_package_json(std::string_view path, uint64_t chunk_size, std::optional<uint64_t>,
                                                 std::optional<std::string_view> artifact_id,
                                                 std::optional<std::string_view> media_type,
                                                 std::optional<std::string_view> created_at) {
  auto descriptor = describe(path, chunk_size, artifact_id, media_type, created_at);
  if (!descriptor) return fail(std::move(descriptor.error()));
  // Builder errors become Runtime errors here, matching those that describe() already converted.
  auto package = failures_as_runtime(content::build_full_root_proof_package(*descriptor));
  if (!package) return fail(std::move(package.error()));
  return json::to_json(*package);
}

Result<std::vector<uint8_t>> verify_full_root_proof_package_json(std::string_view range_proof_package_json,
                                                                 std::string_view path) {
  auto package = json::from_json<content::RangeProofPackage>("parse full-root proof package", range_proof_package_json);
  if (!package) return fail(std::move(package.error()));
  auto bytes = read_validated_file_bytes(path, "read file for full-root proof verification");
  if (!bytes) return fail(std::move(bytes.error()));
  // Parse and read errors keep their kinds; only a failed verification is recast. The buffer
  // returned below is the one that was checked, so the caller need not read the file again and
  // risk different content.
  if (auto verified = content::verify_full_root_proof_package(*package, *bytes); !verified)
    return fail(std::move(verified.error()).as_runtime());
  return bytes;
}

}  // namespace kestrum::api
