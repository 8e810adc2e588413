// The package of one file of a release ("kestrum_release_file_v1"): the release's file
// listing, the listing's delivery proof package (its content proof, lineage, checkpoint
// and inclusion proof), the file's path in the listing and, for part of the file, a Bao
// range proof against the file's content root. The file's bytes (or the range's) travel
// beside it.
#pragma once

#include <optional>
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

// The package of the file `source_uri` of the release whose bundle and listing text
// these are; with a range proof, that proof must be of the listed file (its content root
// and length). Validation errors under "build release file package".
Result<ReleaseFilePackage> build_file_package(const dataset::DatasetProvenanceBundle& bundle,
                                              std::string listing_text, std::string_view source_uri,
                                              std::optional<content::RangeProofPackage> range_proof);

// One line of a verification table: the area checked and its state.
struct StateRow {
  std::string name;
  verification::VerificationState state = verification::VerificationState::NotEvaluated;

  static constexpr std::string_view json_name = "StateRow";
  static constexpr auto json_fields() {
    return std::tuple{json::field("name", &StateRow::name), json::field("state", &StateRow::state)};
  }
};

// What checking a delivered package found. `verified` holds when no area failed and the
// checkpoint was checked against a log root the caller trusts (without one a package is
// only consistent with itself, which proves nothing).
struct PackageReport {
  std::string package_type;  // kFilePackageType, or "delivery_proof_package"
  std::string subject;       // the file's path in the release, or the artifact id
  std::vector<StateRow> states;
  std::vector<std::string> reasons;
  bool verified = false;

  static constexpr std::string_view json_name = "PackageReport";
  static constexpr auto json_fields() {
    using R = PackageReport;
    using json::field;
    return std::tuple{field("package_type", &R::package_type), field("subject", &R::subject),
                      field("states", &R::states), field("reasons", &R::reasons), field("verified", &R::verified)};
  }
};

// Checks a delivered package: a release file package (its listing through the delivery
// checks, then the file, or the range's bytes, against the listing's entry) or a plain
// delivery proof package. `artifact_path` names the delivered file (or the file holding
// the range's bytes). The document is read strictly (a repeated key is refused); a
// package or artifact that cannot be read is an error, every finding about what was read
// is a state with a reason.
Result<PackageReport> verify_package(std::string_view package_text, std::optional<std::string_view> artifact_path,
                                     const std::optional<Hash32>& trusted_root, FileThreads threads);

}  // namespace kestrum::release
