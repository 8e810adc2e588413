// Content descriptors (what one artifact's bytes are) and full-root proof packages
// (a descriptor plus the single range that covers the whole artifact).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "content/c2pa.hpp"
#include "error.hpp"
#include "files/admission.hpp"
#include "hash32.hpp"
#include "json/fields.hpp"

namespace kestrum::content {

inline constexpr std::string_view kBlake3RootProfile = "blake3_root_v1";
inline constexpr std::string_view kFullRootProofType = "full_root_v1";

struct StorageBinding {
  std::string binding_type;
  std::string uri;
  std::optional<std::string> binding_hash;

  static constexpr std::string_view json_name = "StorageBinding";
  static constexpr auto json_fields() {
    return std::tuple{json::field("binding_type", &StorageBinding::binding_type),
                      json::field("uri", &StorageBinding::uri),
                      json::field("binding_hash", &StorageBinding::binding_hash)};
  }
};

struct ContentDescriptor {
  std::string artifact_id;
  std::string content_root_hash;
  std::string content_commitment_profile;
  uint64_t chunk_size = 0;
  uint64_t leaf_count = 0;
  uint64_t byte_length = 0;
  std::string media_type;
  std::string created_at;
  std::optional<std::string> outboard_ref;
  std::optional<std::string> outboard_hash;
  std::vector<StorageBinding> storage_bindings;
  std::optional<std::string> container_profile;
  std::vector<c2pa::C2paHardBinding> c2pa_hard_bindings;
  std::optional<std::string> c2pa_manifest_ref;
  std::optional<std::string> c2pa_manifest_hash;

  static constexpr std::string_view json_name = "ContentDescriptor";
  static constexpr auto json_fields() {
    using D = ContentDescriptor;
    return std::tuple{json::field("artifact_id", &D::artifact_id),
                      json::field("content_root_hash", &D::content_root_hash),
                      json::field("content_commitment_profile", &D::content_commitment_profile),
                      json::field("chunk_size", &D::chunk_size),
                      json::field("leaf_count", &D::leaf_count),
                      json::field("byte_length", &D::byte_length),
                      json::field("media_type", &D::media_type),
                      json::field("created_at", &D::created_at),
                      json::field("outboard_ref", &D::outboard_ref),
                      json::field("outboard_hash", &D::outboard_hash),
                      json::field("storage_bindings", &D::storage_bindings),
                      json::field("container_profile", &D::container_profile),
                      json::field_default_empty("c2pa_hard_bindings", &D::c2pa_hard_bindings),
                      json::field("c2pa_manifest_ref", &D::c2pa_manifest_ref),
                      json::field("c2pa_manifest_hash", &D::c2pa_manifest_hash)};
  }
};

// A half-open byte range [start, end).
struct VerifiedRange {
  uint64_t start = 0;
  uint64_t end = 0;

  static constexpr std::string_view json_name = "VerifiedRange";
  static constexpr auto json_fields() {
    return std::tuple{json::field("start", &VerifiedRange::start), json::field("end", &VerifiedRange::end)};
  }
};

struct RangeProofPackage {
  std::string proof_version;
  std::string artifact_id;
  ContentDescriptor content_descriptor;
  std::string content_proof_type;
  std::vector<uint8_t> content_proof_bytes;
  std::vector<VerifiedRange> verified_ranges;

  static constexpr std::string_view json_name = "RangeProofPackage";
  static constexpr auto json_fields() {
    using P = RangeProofPackage;
    return std::tuple{json::field("proof_version", &P::proof_version),
                      json::field("artifact_id", &P::artifact_id),
                      json::field("content_descriptor", &P::content_descriptor),
                      json::field("content_proof_type", &P::content_proof_type),
                      json::field("content_proof_bytes", &P::content_proof_bytes),
                      json::field("verified_ranges", &P::verified_ranges)};
  }
};

// The hard binding {alg "sha256", hash: lower-case hex SHA-256 of the bytes}.
c2pa::C2paHardBinding sha256_hard_binding(std::span<const uint8_t> bytes);

// Context "validate content descriptor"; stops at the first failure (the hard-binding
// messages come together as one list).
Result<void> validate_content_descriptor(const ContentDescriptor& descriptor);

// BLAKE3 of the descriptor's canonical JSON.
Hash32 compute_content_descriptor_hash(const ContentDescriptor& descriptor);

// What a descriptor says of the bytes: their BLAKE3 content root, SHA-256 and length.
struct ContentDigests {
  Hash32 root;
  Hash32 sha256;
  uint64_t byte_length = 0;
};

// The descriptor of bytes with these digests (Io error "build content descriptor:
// chunk_size must be greater than zero" for a zero chunk size); the one place where a
// descriptor is made, for files and streams alike.
Result<ContentDescriptor> describe_content(const ContentDigests& digests, uint64_t chunk_size,
                                           std::string artifact_id, std::string media_type, std::string created_at);

// Describes the regular file at `path`: one pass through bounded buffers feeds the
// BLAKE3 content root and the SHA-256 hard binding (on two threads for large files).
// Nothing of the file's size is ever held in memory, and a file that changes length
// while it is read is refused rather than described inconsistently.
// Failures are Io errors with the context "build content descriptor".
Result<ContentDescriptor> hash_file_content_descriptor(const AdmittedFile& file, uint64_t chunk_size,
                                                                   std::string artifact_id, std::string media_type,
                                                                   std::string created_at);

// Validates the descriptor and wraps it into a package with the one full range.
Result<RangeProofPackage> build_full_root_proof_package(const ContentDescriptor& descriptor);

// Checks `bytes` (the complete artifact) against the package (context "verify full
// root proof package", or the descriptor's own validation context).
Result<void> verify_full_root_proof_package(const RangeProofPackage& package, std::span<const uint8_t> bytes);

// What a full-root check needs of an artifact's bytes: their BLAKE3 root and length, for
// an artifact hashed as it was read (too large to hold).
struct ContentDigest {
  Hash32 root;
  uint64_t length = 0;
};
Result<void> verify_full_root_proof_package(const RangeProofPackage& package, const ContentDigest& digest);

}  // namespace kestrum::content
