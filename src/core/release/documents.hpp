// The signed documents of a release, made in one step from its files' entries: the file
// listing (the artifact the release publishes), the bundle that signs and commits to it,
// the signed file state of the walk that found the files (what the next release reuses
// roots by) and the release's in-toto statement.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "dataset/workflows.hpp"
#include "error.hpp"
#include "json/fields.hpp"
#include "release/folder.hpp"
#include "release/listing.hpp"
#include "release/verdict.hpp"

namespace kestrum::release {

// What a release is called and who signs it; the key itself is passed on its own.
struct ReleaseRequest {
  std::string dataset_id;
  std::string dataset_version;
  std::string issued_at;                    // RFC 3339; the same entries, key and time give the same bytes
  std::optional<std::string> signer_id;     // default: the key id
  std::optional<std::string> origin_label;  // a first release's origin (default "kestrum release of DATASET")
  std::vector<std::string> allowed_keys;    // the keys the bundle trusts (default: the signing key alone)

  static constexpr std::string_view json_name = "ReleaseRequest";
  static constexpr bool json_refuses_unknown_keys = true;
  static constexpr auto json_fields() {
    using R = ReleaseRequest;
    using json::field;
    return std::tuple{field("dataset_id", &R::dataset_id), field("dataset_version", &R::dataset_version),
                      field("issued_at", &R::issued_at), field("signer_id", &R::signer_id),
                      field("origin_label", &R::origin_label),
                      json::field_default_empty("allowed_keys", &R::allowed_keys)};
  }
};

// The texts of a release's documents, as they are written into its folder.
struct ReleaseDocuments {
  std::string listing;                   // files.json
  std::string bundle;                    // bundle.json
  std::optional<std::string> state;      // file-state.json: with the walk that found the files
  std::optional<std::string> statement;  // release.intoto.jsonl: none for a release of no files
  std::vector<StateRow> report_rows;  // the bundle's verification report, with why areas were not evaluated
  dataset::DatasetProvenanceBundle signed_bundle;  // the bundle itself, for what the caller reports of it

  static constexpr std::string_view json_name = "ReleaseDocuments";
  static constexpr auto json_fields() {
    using D = ReleaseDocuments;
    using json::field;
    return std::tuple{field("listing", &D::listing), field("bundle", &D::bundle), field("state", &D::state),
                      field("statement", &D::statement), field("report_rows", &D::report_rows)};
  }
};

// The bundle's input for a release: its listing (`listing_root`, described by
// `listing_descriptor`) the one published artifact, the key the one that signs every
// envelope; the source files are the caller's to give.
dataset::DatasetWorkflowCommonInput release_bundle_input(const ReleaseRequest& request,
                                                         const std::string& listing_root,
                                                         const content::ContentDescriptor& listing_descriptor,
                                                         const std::string& key_id,
                                                         std::string_view signing_key_hex);

// Why the release of `request` cannot continue `prior` (another line, or not a later
// version), or nothing (also when there is no prior release).
std::optional<std::string> prior_problem(const ReleaseRequest& request,
                                         const std::optional<dataset::DatasetProvenanceBundle>& prior);

// The release of `entries` (in manifest order). With `walk`, the walk that found them
// (its file states, in the entries' order), the release carries its signed file state;
// with `prior`, it continues that release (incremental), else it stands alone. Entries
// hold a SHA-256 all or none; the statement then carries them. Failures are those of the
// listing (a path that could lead outside the folder, a path listed twice), of the
// bundle's own checks, and of a key that is not one.
Result<ReleaseDocuments> make_release(const ReleaseRequest& request, const std::vector<DigestedEntry>& entries,
                                      const FolderFiles* walk, std::optional<dataset::DatasetProvenanceBundle> prior,
                                      std::string_view signing_key_hex);

}  // namespace kestrum::release
