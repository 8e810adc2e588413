// The package of one file of a release ("kestrum_release_file_v1"): the release's file
// listing, the listing's delivery proof package (its content proof, lineage, checkpoint
// and inclusion proof), the file's path in the listing and, for part of the file, a Bao
// range proof against the file's content root. The file's bytes (or the range's) travel
// beside it.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "content/content.hpp"
#include "dataset/workflows.hpp"
#include "delivery/delivery_proofs.hpp"
#include "error.hpp"
#include "files/roots.hpp"
#include "hash32.hpp"
#include "json/fields.hpp"
#include "release/credentials_check.hpp"
#include "release/key_handover.hpp"
#include "release/verdict.hpp"

namespace kestrum::release {

inline constexpr std::string_view kFilePackageType = "kestrum_release_file_v1";

struct ReleaseFilePackage {
  std::string package_type;
  std::string source_uri;
  std::string file_listing;  // the listing's exact bytes, as UTF-8 text
  delivery::DeliveryProofPackage delivery_proof_package;
  std::optional<content::RangeProofPackage> range_proof;

  static constexpr std::string_view json_name = "ReleaseFilePackage";
  static constexpr auto json_fields() {
    using P = ReleaseFilePackage;
    using json::field;
    return std::tuple{field("package_type", &P::package_type), field("source_uri", &P::source_uri),
                      field("file_listing", &P::file_listing),
                      field("delivery_proof_package", &P::delivery_proof_package),
                      field("range_proof", &P::range_proof)};
  }
};

// The compact package of one file of a release ("kestrum_release_file_v2"): instead of
// the whole listing (180 bytes per file of the release), the listing's bytes of its entry
// (`listing_range`), proved against the listing's content root by a Bao
// range proof in the listing's delivery proof package: its size grows with the log of
// the listing's length. The proof's bytes travel as base64.
inline constexpr std::string_view kCompactFilePackageType = "kestrum_release_file_v2";

struct CompactDeliveryPackage : delivery::DeliveryProofPackage {
  std::string content_proof_base64;

  static constexpr std::string_view json_name = "CompactDeliveryPackage";
  static constexpr auto own_fields() {
    return std::tuple_cat(delivery::DeliveryProofPackage::json_fields(),
                          std::tuple{json::field("content_proof_base64", &CompactDeliveryPackage::content_proof_base64)});
  }
  static constexpr auto json_fields() {
    return json::fields_named<&own_fields, "proof_version", "artifact_id", "content_descriptor", "content_proof_type",
                              "content_proof_base64", "verified_ranges", "lineage_envelopes", "checkpoint_manifest",
                              "checkpoint_inclusion_proof", "signature_bundle">();
  }
};

// The line and version a compact package belongs to are the ones its checkpoint commits
// to: the checkpoint names them (the listing artifact's content_descriptor_ref), or, for a
// release made before it did, the listing begins with them and the package carries that
// head (`listing_head`: the listing's bytes up to its first entry) with a Bao proof of
// those bytes against the listing's content root. `dataset_id` and `dataset_version` only
// repeat them for the reader: they must agree. Packages cut before either was carried
// prove no line.
struct CompactFilePackage {
  std::string package_type;
  std::string dataset_id;       // the release line, as the listing's head names it
  std::string dataset_version;
  std::string source_uri;
  std::string listing_range;  // the listing's bytes of the file's entry
  CompactDeliveryPackage delivery_proof_package;
  std::optional<content::RangeProofPackage> range_proof;
  std::vector<KeyHandover> key_handovers;  // the line's hand-overs up to the release's key
  std::optional<std::string> listing_head;               // the listing's bytes before its first entry
  std::optional<std::string> listing_head_proof_base64;  // their Bao proof, as content_proof_base64

  static constexpr std::string_view json_name = "CompactFilePackage";
  static constexpr auto json_fields() {
    using P = CompactFilePackage;
    using json::field;
    return std::tuple{field("package_type", &P::package_type),
                      field("dataset_id", &P::dataset_id),
                      field("dataset_version", &P::dataset_version),
                      field("source_uri", &P::source_uri),
                      field("listing_range", &P::listing_range),
                      field("delivery_proof_package", &P::delivery_proof_package),
                      field("range_proof", &P::range_proof),
                      json::field_default_empty("key_handovers", &P::key_handovers),
                      json::field_omitted_when_absent("listing_head", &P::listing_head),
                      json::field_omitted_when_absent("listing_head_proof_base64", &P::listing_head_proof_base64)};
  }
};

// What a delivery takes from a bundle: its checkpoint, its publish envelope, the lineage
// envelopes and their signatures. Read from a bundle's text, the rest of the bundle (a
// source manifest of every file) is checked but not kept, so a release of a million
// files costs its delivery no memory for them.
struct DeliveryBundle : dataset::DatasetProvenanceBundle {
  static constexpr std::string_view json_name = "DatasetProvenanceBundle";
  static constexpr auto json_fields() {
    return json::fields_named<&dataset::DatasetProvenanceBundle::json_fields, "checkpoint_manifest",
                              "publish_envelope", "lineage_envelopes", "signature_bundle">();
  }
};

// Cuts the compact packages of files of one release: the listing's Bao outboard is
// computed once, then each package costs a search for its entry (forward from the last
// one, so packages cut in the listing's order cost one pass in all) and a walk down the
// listing's tree.
class ListingProver {
 public:
  // The bundle and the listing text its checkpoint commits to, in the form the core
  // writes (Validation errors under "build release file package").
  static Result<ListingProver> make(const dataset::DatasetProvenanceBundle& bundle, std::string listing_text,
                                    std::vector<KeyHandover> handovers = {});
  ListingProver(ListingProver&&) noexcept;
  ~ListingProver();

  Result<CompactFilePackage> package(std::string_view source_uri,
                                     std::optional<content::RangeProofPackage> range_proof);

  // The same for a listing too large to hold, read from its file (whose outboard goes
  // to an unnamed file in `scratch_folder`): each package is cut from an entry the caller
  // read from the listing (package_of), at the offset it begins at in the file.
  static Result<ListingProver> from_file(const dataset::DatasetProvenanceBundle& bundle,
                                         const std::string& listing_path, const ListingDigest& digest,
                                         const std::string& scratch_folder, std::vector<KeyHandover> handovers = {});
  Result<CompactFilePackage> package_of(std::string_view entry_text, uint64_t offset);

 private:
  struct State;
  static Result<ListingProver> finish_make(const dataset::DatasetProvenanceBundle& bundle,
                                           std::unique_ptr<State> state, std::string_view listing_start,
                                           std::vector<KeyHandover> handovers);
  Result<CompactFilePackage> cut(std::string_view entry_text, uint64_t at, uint64_t end,
                                 std::optional<content::RangeProofPackage> range_proof);
  explicit ListingProver(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The delivery proof package of a release's listing (its full-root proof, lineage,
// checkpoint and inclusion proof), for a listing text the release's checkpoint commits to
// (Validation error under `context` otherwise).
Result<delivery::DeliveryProofPackage> listing_delivery_package(const dataset::DatasetProvenanceBundle& bundle,
                                                                std::string_view listing_text,
                                                                std::string_view context);
// The same for a listing read as a stream, by its digests.
Result<delivery::DeliveryProofPackage> listing_delivery_package(const dataset::DatasetProvenanceBundle& bundle,
                                                                const ListingDigest& listing,
                                                                std::string_view context);

// What checking a delivered package found. `verified` holds when no area failed and the
// checkpoint was checked against a log root the caller trusts (without one a package is
// only consistent with itself, which proves nothing).
struct PackageReport {
  std::string package_type;  // kFilePackageType, or "delivery_proof_package"
  std::string subject;       // the file's path in the release, or the artifact id
  std::string release;       // "DATASET VERSION" where the package proves it, else empty
  std::vector<StateRow> states;
  std::vector<std::string> reasons;
  TrustBasis trust;          // what the check rested on
  bool verified = false;

  static constexpr std::string_view json_name = "PackageReport";
  static constexpr auto json_fields() {
    using R = PackageReport;
    using json::field;
    return std::tuple{field("package_type", &R::package_type), field("subject", &R::subject),
                      field("release", &R::release),           field("states", &R::states),
                      field("reasons", &R::reasons),           field("trust", &R::trust),
                      field("verified", &R::verified)};
  }
};

// A delivered artifact the caller measured itself (an object in a bucket, streamed and
// hashed there): the name its messages use, its length, its content root when the whole
// of it was hashed. The bytes a range or a plain delivery package needs come with it.
struct MeasuredArtifact {
  std::string name;
  uint64_t byte_length = 0;
  std::optional<std::string> content_root;  // lower-case hex

  static constexpr std::string_view json_name = "MeasuredArtifact";
  static constexpr bool json_refuses_unknown_keys = true;
  static constexpr auto json_fields() {
    using M = MeasuredArtifact;
    return std::tuple{json::field("name", &M::name), json::field("byte_length", &M::byte_length),
                      json::field_omitted_when_absent("content_root", &M::content_root)};
  }
};

// What a package is checked against: a file (read and hashed here), or a measured
// artifact and its `bytes` (the range's, or all of a plain delivery package's artifact).
struct Delivered {
  std::optional<std::string_view> path;
  std::optional<MeasuredArtifact> measured;
  std::span<const uint8_t> bytes;
};

// What a caller measuring the artifact must give for a package: the bytes of
// [range_start, range_end) (a range proof), all of its bytes (a plain delivery proof
// package), or else its length and content root.
struct ArtifactNeeds {
  std::optional<uint64_t> range_start;
  std::optional<uint64_t> range_end;
  bool all_bytes = false;

  static constexpr std::string_view json_name = "ArtifactNeeds";
  static constexpr auto json_fields() {
    using N = ArtifactNeeds;
    return std::tuple{json::field("range_start", &N::range_start), json::field("range_end", &N::range_end),
                      json::field("all_bytes", &N::all_bytes)};
  }
};

// Read strictly as the package it says it is; errors as verify_package's.
Result<ArtifactNeeds> artifact_needs(std::string_view package_text);

// Checks a delivered package: a release file package, whole or compact (its listing, or
// the listing's range over its entry, through the delivery
// checks, then the file, or the range's bytes, against the listing's entry) or a plain
// delivery proof package. `artifact_path` names the delivered file (or the file holding
// the range's bytes). The document is read strictly (a repeated key is refused); a
// package or artifact that cannot be read is an error, every finding about what was read
// is a state with a reason.
// With `trusted_key` (the publisher's key the customer pinned), the log root trusted is
// the one a key the package's hand-overs reach from it signed (compact packages). With
// `credentials` (the file's sidecar manifest as the C2PA SDK found it), a release file's
// Content Credentials are judged too, once the file matched its entry.
Result<PackageReport> verify_package(std::string_view package_text, const Delivered& delivered,
                                     const std::optional<Hash32>& trusted_root,
                                     std::optional<std::string_view> trusted_key, FileThreads threads,
                                     const CredentialsFound* credentials = nullptr);

}  // namespace kestrum::release
