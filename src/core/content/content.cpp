/*
 * Builds, checks and hashes content descriptors, and wraps them into full-root packages that are
 * later checked against an artifact's bytes. Both ways in, digests computed elsewhere and an
 * admitted file, meet in describe_content, so the leaf count and hard binding are derived in one
 * place. Packages pass validate_content_descriptor when built and again when verified, because a
 * package to verify may come from anywhere. Verification then compares the stated range, length
 * and root with a digest of the actual bytes. Nothing is shared between calls except constant
 * context strings, which label the errors.
 */
#include "content/content.hpp"

#include <sys/stat.h>

#include "codec/hex.hpp"
#include "codec/unicode.hpp"
#include "crypto/blake3.hpp"
#include "crypto/sha256.hpp"
#include "files/roots.hpp"

namespace kestrum::content {

namespace {

constexpr std::string_view kValidateContext = "validate content descriptor";
constexpr std::string_view kVerifyContext = "verify full root proof package";

c2pa::C2paHardBinding sha256_binding_of(const Hash32& digest) {
  return {"sha256", codec::hex_encode(digest)};
}

}  // namespace

c2pa::C2paHardBinding sha256_hard_binding(std::span<const uint8_t> bytes) {
  return sha256_binding_of(crypto::sha256(bytes));
}

Result<void> validate_content_descriptor(const ContentDescriptor& d) {
  auto invalid = [](std::string message) {
    return fail(KestrumError::validation(kValidateContext, std::move(message)));
  };
  // Blank means empty after trimming, so an id of spaces alone is refused like an empty one.
  if (codec::is_blank(d.artifact_id)) return invalid("artifact_id must not be empty");
  if (codec::is_blank(d.content_root_hash)) return invalid("content_root_hash must not be empty");
  if (d.content_commitment_profile != kBlake3RootProfile) return invalid("unsupported content_commitment_profile");
  if (d.chunk_size == 0) return invalid("chunk_size must be greater than zero");
  if (codec::is_blank(d.media_type)) return invalid("media_type must not be empty");
  std::vector<std::string> messages;
  // The binding checks append to `messages` instead of stopping at the first problem, so a caller
  // sees every reported binding fault in one error.
  c2pa::validate_c2pa_hard_bindings("c2pa_hard_bindings", d.c2pa_hard_bindings, messages);
  if (!messages.empty()) return fail(KestrumError::validation_list(kValidateContext, std::move(messages)));
  // The two sides differ only when exactly one field is filled in. Blank counts as absent: a
  // reference of "  " with no hash passes, while a real reference with a blank hash is refused.
  if (codec::is_blank_option(d.c2pa_manifest_ref) != codec::is_blank_option(d.c2pa_manifest_hash))
    return invalid("c2pa_manifest_ref and c2pa_manifest_hash must be set together");
  return {};
}

constexpr std::string_view kDescribeContext = "build content descriptor";

// The hash covers the serialized descriptor, not the artifact: two descriptors of the same bytes
// that differ only in created_at hash differently.
Hash32 compute_content_descriptor_hash(const ContentDescriptor& descriptor) {
  std::string text = json::to_json(descriptor);
  return crypto::blake3(as_bytes(text));
}

Result<ContentDescriptor> describe_content(const ContentDigests& digests, uint64_t chunk_size,
                                           std::string artifact_id, std::string media_type, std::string created_at) {
  // Zero must be stopped here, since the leaf count below divides by chunk_size.
  if (chunk_size == 0) return fail(KestrumError::io(kDescribeContext, "chunk_size must be greater than zero"));
  const uint64_t length = digests.byte_length;
  ContentDescriptor d;
  d.artifact_id = std::move(artifact_id);
  d.content_root_hash = codec::hex_encode(digests.root);
  d.content_commitment_profile = kBlake3RootProfile;
  d.chunk_size = chunk_size;
  // Division rounded up: 2500 bytes in chunks of 1024 give 2 + 1 = 3 leaves, 2048 bytes give 2,
  // and an empty artifact gives 0. Adding the remainder test, rather than chunk_size - 1 before
  // dividing, cannot overflow for lengths near the 64-bit limit.
  d.leaf_count = length / chunk_size + (length % chunk_size != 0);
  d.byte_length = length;
  d.media_type = std::move(media_type);
  d.created_at = std::move(created_at);
  d.c2pa_hard_bindings.push_back(sha256_binding_of(digests.sha256));
  return d;
}

Result<ContentDescriptor> hash_file_content_descriptor(const AdmittedFile& file, uint64_t chunk_size,
                                                       std::string artifact_id, std::string media_type,
                                                       std::string created_at) {
  auto failure = [](std::string text) { return fail(KestrumError::io(kDescribeContext, std::move(text))); };
  // describe_content makes the same check, but only after the digests exist; testing here avoids
  // reading a whole file for a call that must fail.
  if (chunk_size == 0) return failure("chunk_size must be greater than zero");
  auto digests = hash_file_digests(file, std::nullopt, true, kDescribeContext);
  if (!digests) return fail(std::move(digests.error()));
  // The admitted size becomes byte_length. It agrees with the digests because a file whose length
  // changes during the read is refused.
  return describe_content({digests->root, *digests->sha256, file.size}, chunk_size, std::move(artifact_id),
                          std::move(media_type), std::move(created_at));
}

Result<RangeProofPackage> build_full_root_proof_package(const ContentDescriptor& descriptor) {
  if (auto valid = validate_content_descriptor(descriptor); !valid) return fail(std::move(valid.error()));
  // These values mirror what verify_full_root_proof_package demands: no proof bytes and exactly
  // one range from 0 to byte_length. Change one side and the other must follow. An empty artifact
  // gets the range [0, 0).
  return RangeProofPackage{
      .proof_version = "1.0.0",
      .artifact_id = descriptor.artifact_id,
      .content_descriptor = descriptor,
      .content_proof_type = std::string(kFullRootProofType),
      .content_proof_bytes = {},
      .verified_ranges = {VerifiedRange{0, descriptor.byte_length}},
  };
}

Result<void> verify_full_root_proof_package(const RangeProofPackage& package, std::span<const uint8_t> bytes) {
  return verify_full_root_proof_package(package, ContentDigest{crypto::blake3(bytes), bytes.size()});
}

Result<void> verify_full_root_proof_package(const RangeProofPackage& package, const ContentDigest& digest) {
  const ContentDescriptor& d = package.content_descriptor;
  if (auto valid = validate_content_descriptor(d); !valid) return fail(std::move(valid.error()));
  auto invalid = [](std::string message) { return fail(KestrumError::validation(kVerifyContext, std::move(message))); };
  if (package.content_proof_type != kFullRootProofType) return invalid("content_proof_type must be full_root_v1");
  if (!package.content_proof_bytes.empty()) return invalid("content_proof_bytes must be empty for full_root_v1");
  if (package.verified_ranges.size() != 1)
    return invalid("verified_ranges must contain exactly one full-artifact range");
  const VerifiedRange& range = package.verified_ranges.front();
  // The end is exclusive, so for a 10-byte artifact only [0, 10) is accepted.
  if (range.start != 0 || range.end != d.byte_length) return invalid("verified range must cover the entire artifact");
  // Comparing lengths before roots gives truncated or extended bytes their own message instead of
  // a general hash mismatch.
  if (digest.length != d.byte_length) return invalid("artifact byte length does not match content descriptor");
  // The comparison is on text, so content_root_hash has to be spelled as hex_encode writes it, in
  // lower case.
  if (codec::hex_encode(digest.root) != d.content_root_hash)
    return invalid("artifact bytes do not match content_root_hash");
  return {};
}

}  // namespace kestrum::content
