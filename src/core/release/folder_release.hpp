// A release of a local folder in one pass: the folder is walked and its files hashed,
// the release's documents are made from what the walk found and written into the
// (hidden, not yet named) folder the release will be, each file whole or not at all.
// No entry of the release ever leaves the core: a folder of a million small files costs
// the walk, the hashing and the writing of the documents, nothing more.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "dataset/workflows.hpp"
#include "error.hpp"
#include "files/roots.hpp"
#include "json/fields.hpp"
#include "release/documents.hpp"
#include "release/folder.hpp"
#include "release/reuse.hpp"
#include "release/verdict.hpp"

namespace kestrum::release {

// The names of a release's documents in its folder.
inline constexpr std::string_view kBundleName = "bundle.json";
inline constexpr std::string_view kStateName = "file-state.json";

// What a folder release did and what its bundle says, for the summary the caller shows.
struct FolderRelease {
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t hashed_bytes = 0;
  uint64_t reused_files = 0;
  std::vector<SkippedPath> skipped;
  std::optional<std::string> source_root_hash;
  std::string checkpoint_manifest_ref;
  std::string checkpoint_log_root_hash;
  std::optional<std::string> prior_checkpoint_ref;
  verification::VerificationReport verification_report;
  std::vector<StateRow> report_rows;  // the same report's areas, with why those not evaluated were not
  bool statement = false;  // whether a statement was written (a release of no files has none)

  static constexpr std::string_view json_name = "FolderRelease";
  static constexpr auto json_fields() {
    using R = FolderRelease;
    using json::field;
    return std::tuple{field("files", &R::files),
                      field("bytes", &R::bytes),
                      field("hashed_bytes", &R::hashed_bytes),
                      field("reused_files", &R::reused_files),
                      field("skipped", &R::skipped),
                      field("source_root_hash", &R::source_root_hash),
                      field("checkpoint_manifest_ref", &R::checkpoint_manifest_ref),
                      field("checkpoint_log_root_hash", &R::checkpoint_log_root_hash),
                      field("prior_checkpoint_ref", &R::prior_checkpoint_ref),
                      field("verification_report", &R::verification_report),
                      field("report_rows", &R::report_rows),
                      field("statement", &R::statement)};
  }
};

// What the bundle of a written release says, with its counts left for the caller.
struct WrittenRelease;
FolderRelease release_report(WrittenRelease&& written);

// Releases the folder `root` into the existing empty folder `out` (files.json,
// bundle.json, file-state.json and, with files, release.intoto.jsonl), hashing on
// `threads` and reusing roots the verified previous release vouches for (`reuse`);
// `prior` is the release this one continues. Failures are those of list_folder_files and
// make_release, and Io errors under "write release" naming the document that could not
// be written.
Result<FolderRelease> write_folder_release(std::string_view root, std::string_view out, const ReleaseRequest& request,
                                           std::string_view signing_key_hex, FileThreads threads,
                                           const ReuseBase* reuse,
                                           std::optional<dataset::DatasetProvenanceBundle> prior, bool with_sha256);

}  // namespace kestrum::release
