/*
 * Writes a release while the folder is being walked: entries flow from walk_folder_files through a
 * callback into the ReleaseWriter, so hashing and writing share one pass. The writer has to be
 * open before the walk starts and is finished only after the walk has succeeded. The report then
 * joins two sources, what the bundle says and what the walk counted.
 */
#include "release/folder_release.hpp"

#include "release/release_writer.hpp"

namespace kestrum::release {

Result<FolderRelease> write_folder_release(std::string_view root, std::string_view out, const ReleaseRequest& request,
                                           std::string_view signing_key_hex, FileThreads threads,
                                           const ReuseBase* reuse,
                                           std::optional<dataset::DatasetProvenanceBundle> prior, bool with_sha256) {
  // Each file's entry goes to the documents as soon as it is hashed, in path order: the
  // release holds none of them.
  auto writer = ReleaseWriter::open(std::string(out), request, signing_key_hex, true, with_sha256, prior);
  if (!writer) return fail(std::move(writer.error()));
  // The callback returns the result of add, which is how a document that cannot be written becomes
  // known to the walk.
  auto walked = walk_folder_files(root, threads, reuse, with_sha256, [&](DigestedEntry&& entry, FileState&& state) {
    return (*writer)->add(entry, &state);
  });
  if (!walked) return fail(std::move(walked.error()));
  // `prior` is given up only here, because open above needs it too. The time of the walk is known
  // only now that it is over.
  auto written = (*writer)->finish(std::move(prior), walked->walked_at_ns);
  if (!written) return fail(std::move(written.error()));

  FolderRelease report = release_report(std::move(*written));
  // Replaces the file count set by release_report and fills in the counts that it leaves at 0.
  report.files = walked->files;
  report.bytes = walked->bytes;
  report.hashed_bytes = walked->hashed_bytes;
  report.reused_files = walked->reused_files;
  report.skipped = std::move(walked->skipped);
  return report;
}

FolderRelease release_report(WrittenRelease&& written) {
  FolderRelease report;
  // A const reference, so the bundle's fields are copied and `written.bundle` stays whole;
  // report_rows alone is moved out.
  const auto& bundle = written.bundle;
  report.files = written.files;
  report.source_root_hash = bundle.transform_envelope.source_root_hash;
  report.checkpoint_manifest_ref = bundle.checkpoint_manifest_ref;
  report.checkpoint_log_root_hash = bundle.checkpoint_manifest.checkpoint_log_root_hash;
  report.prior_checkpoint_ref = bundle.checkpoint_manifest.prior_checkpoint_ref;
  report.verification_report = bundle.verification_report;
  report.report_rows = std::move(written.report_rows);
  report.statement = written.statement;
  return report;
}

}  // namespace kestrum::release
