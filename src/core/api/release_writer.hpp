// The members of the module's ReleaseWriter: a release whose entries are handed over in
// batches, in the listing's order (files hashed on a cluster, gathered as they finish),
// each written to the release's documents as it comes and none held. The object guards
// its state with a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dataset/workflows.hpp"
#include "error.hpp"
#include "release/release_writer.hpp"

namespace kestrum::api::release_stream {

struct Writer {
  std::mutex mutex;
  std::unique_ptr<release::ReleaseWriter> writer;
  std::optional<dataset::DatasetProvenanceBundle> prior;
  uint64_t files = 0;
  uint64_t bytes = 0;
  bool finished = false;
};

// A release (a ReleaseRequest record) into the new folder `folder`, signed with the key,
// continuing `prior_bundle_json` when given; with `sha256`, every entry must carry its
// SHA-256. Fails before any entry is taken on a request, key or previous release that
// cannot be.
Result<std::unique_ptr<Writer>> create(std::string_view folder, std::string_view request_json,
                                       std::string_view signing_key_hex,
                                       std::optional<std::string_view> prior_bundle_json, bool sha256);
// The next entries (a JSON array of entries, their paths after those before in byte
// order).
Result<void> add_entries_json(Writer& writer, std::string_view entries_json);
// Builds and signs the bundle and finishes the documents; what was released (the
// FolderRelease record of a folder release, without skipped paths). Once only.
Result<std::string> finish_json(Writer& writer);

}  // namespace kestrum::api::release_stream
