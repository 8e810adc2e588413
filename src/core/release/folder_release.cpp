/*
 * Turns a local folder into a written release in three steps that must keep their order: list and
 * hash the files, build the documents in memory, then write them. A failed listing or build
 * returns before anything is written to the output folder. The report is filled in only after the
 * write succeeds, partly from the listing and partly from the bundle.
 */
#include "release/folder_release.hpp"

#include "files/output.hpp"
#include "release/statement.hpp"

namespace kestrum::release {

Result<FolderRelease> write_folder_release(std::string_view root, std::string_view out, const ReleaseRequest& request,
                                           std::string_view signing_key_hex, FileThreads threads,
                                           const ReuseBase* reuse,
                                           std::optional<dataset::DatasetProvenanceBundle> prior, bool with_sha256) {
  auto files = list_folder_files(root, threads, reuse, with_sha256);
  if (!files) return fail(std::move(files.error()));
  auto made = make_release(request, files->source_files, &*files, std::move(prior), signing_key_hex);
  if (!made) return fail(std::move(made.error()));

  // The documents are flushed together, the folder's entries once: the folder is named
  // (by the caller's rename) only once all of them are on the disk.
  std::vector<std::pair<std::string_view, std::string_view>> documents{{kListingName, made->listing},
                                                                       {kBundleName, made->bundle}};
  if (made->state) documents.emplace_back(kStateName, *made->state);
  if (made->statement) documents.emplace_back(kStatementName, *made->statement);
  if (auto w = write_new_files(std::string(out), documents, 0644, "write release"); !w) return fail(std::move(w.error()));

  FolderRelease report;
  report.files = files->source_files.size();
  // Sums every entry, whatever was reused: files of 100 and 50 bytes give 150. The hashed count is
  // taken from the listing instead.
  for (const auto& entry : files->source_files) report.bytes += entry.byte_length;
  report.hashed_bytes = files->hashed_bytes;
  report.reused_files = files->reused_files;
  // Moved only now, because make_release was given a pointer to the whole listing.
  report.skipped = std::move(files->skipped);
  const auto& bundle = made->signed_bundle;
  report.source_root_hash = bundle.transform_envelope.source_root_hash;
  report.checkpoint_manifest_ref = bundle.checkpoint_manifest_ref;
  report.checkpoint_log_root_hash = bundle.checkpoint_manifest.checkpoint_log_root_hash;
  report.prior_checkpoint_ref = bundle.checkpoint_manifest.prior_checkpoint_ref;
  report.verification_report = bundle.verification_report;
  report.report_rows = made->report_rows;
  report.statement = made->statement.has_value();
  return report;
}

}  // namespace kestrum::release
