// A release written as its files are found: each entry goes to the documents that
// describe it the moment it arrives (the listing and the bundle's source manifest
// straight to their files, the file state's and the statement's parts to unnamed spool
// files beside them), and their digests and the source root grow with it. Nothing of the
// entries is held, so a release of ten million files needs the memory of one. Once the
// last entry is in, the bundle is built from the digests, signed, and the documents
// finished: their texts are byte for byte those make_release writes for the same
// entries, and the signatures over texts larger than memory are made in two passes over
// the spools.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dataset/workflows.hpp"
#include "error.hpp"
#include "release/documents.hpp"
#include "release/listing.hpp"
#include "release/reuse.hpp"

namespace kestrum::release {

// What a release written in order made: its bundle (whose source manifest holds the
// count and root of its files but not the files, which are only in its file), the
// report's rows, and whether it has a statement (a release of no files has none).
struct WrittenRelease {
  dataset::DatasetProvenanceBundle bundle;
  std::vector<StateRow> report_rows;
  bool statement = false;
  uint64_t files = 0;
};

class ReleaseWriter {
 public:
  // Creates the documents in `folder` (a new folder, named by the caller once complete):
  // files.json and bundle.json, with the file state (file-state.json) when `with_state`,
  // and the statement (release.intoto.jsonl), carrying SHA-256 digests when
  // `with_sha256`. A release that cannot continue `prior`, or a key that cannot sign,
  // fails here, before any file is read.
  static Result<std::unique_ptr<ReleaseWriter>> open(const std::string& folder, const ReleaseRequest& request,
                                                     std::string_view signing_key, bool with_state, bool with_sha256,
                                                     const std::optional<dataset::DatasetProvenanceBundle>& prior);
  ~ReleaseWriter();
  ReleaseWriter(const ReleaseWriter&) = delete;
  ReleaseWriter& operator=(const ReleaseWriter&) = delete;

  // The next entry, its path after the one before in byte order (a path is listed once),
  // and, with a file state, what its file was when it was hashed. An entry the listing or
  // the source manifest cannot hold is refused as write_listing and the manifest's
  // checks refuse it.
  Result<void> add(const DigestedEntry& entry, const FileState* state);

  // Builds and signs the bundle (continuing `prior`), finishes every document and
  // flushes them and the folder to the disk. `walked_at_ns`: when the walk started.
  Result<WrittenRelease> finish(std::optional<dataset::DatasetProvenanceBundle> prior, int64_t walked_at_ns);

 private:
  struct State;
  explicit ReleaseWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace kestrum::release
