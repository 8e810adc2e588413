/*
 * Takes a release in batches: create parses the request and opens the writer, add_entries_json
 * feeds it parsed entries, and finish_json closes it and returns the report. The calls share one
 * Writer, whose mutex guards the finished flag and the running totals.
 */
#include "api/release_writer.hpp"

#include "json/fields.hpp"
#include "release/folder_release.hpp"
#include "release/release_writer.hpp"

namespace kestrum::api::release_stream {

namespace {

constexpr std::string_view kContext = "release writer";

}  // namespace

Result<std::unique_ptr<Writer>> create(std::string_view folder, std::string_view request_json,
                                       std::string_view signing_key_hex,
                                       std::optional<std::string_view> prior_bundle_json, bool sha256) {
  auto request = json::from_json<release::ReleaseRequest>("read release request", request_json);
  if (!request) return fail(std::move(request.error()));
  auto out = std::make_unique<Writer>();
  // Parsed before the writer is opened, so an unreadable previous bundle fails before open is
  // given the folder.
  if (prior_bundle_json) {
    auto prior = json::from_json<dataset::DatasetProvenanceBundle>("read previous bundle", *prior_bundle_json);
    if (!prior) return fail(std::move(prior.error()));
    out->prior = std::move(*prior);
  }
  auto writer = release::ReleaseWriter::open(std::string(folder), *request, signing_key_hex, false, sha256, out->prior);
  if (!writer) return fail(std::move(writer.error()));
  out->writer = std::move(*writer);
  return out;
}

Result<void> add_entries_json(Writer& w, std::string_view entries_json) {
  auto entries = json::from_json<std::vector<release::DigestedEntry>>("read release entries", entries_json);
  if (!entries) return fail(std::move(entries.error()));
  // Taken after parsing, so threads wait only for each other's writing, not for each other's JSON.
  std::lock_guard lock(w.mutex);
  if (w.finished) return fail(KestrumError::validation(kContext, "the release is finished: no entry can be added"));
  for (const auto& entry : *entries) {
    // A refused entry ends the batch, but those before it stay added and counted.
    if (auto added = w.writer->add(entry, nullptr); !added) return added;
    ++w.files;
    w.bytes += entry.byte_length;
  }
  return {};
}

Result<std::string> finish_json(Writer& w) {
  std::lock_guard lock(w.mutex);
  if (w.finished) return fail(KestrumError::validation(kContext, "the release is finished already"));
  // Set before the attempt: finishing moves the prior bundle out, so even a failed finish cannot
  // be repeated.
  w.finished = true;
  auto written = w.writer->finish(std::move(w.prior), 0);
  if (!written) return fail(std::move(written.error()));
  release::FolderRelease report = release::release_report(std::move(*written));
  // Both totals are the sum of the entries' byte_length.
  report.bytes = w.bytes;
  report.hashed_bytes = w.bytes;
  return json::to_json(report);
}

}  // namespace kestrum::api::release_stream
