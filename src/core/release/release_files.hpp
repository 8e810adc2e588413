// A release's documents read from their files as streams, for releases too large to
// hold: the bundle without its source manifest's files (read past, checked to be JSON,
// not kept), and the listing one entry at a time, its digests taken in the same read.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/blake3.hpp"
#include "error.hpp"
#include "files/admission.hpp"
#include "json/array_stream.hpp"
#include "release/file_package.hpp"
#include "release/listing.hpp"

namespace kestrum::release {

// The delivery parts of the bundle in the file `path` (what DeliveryBundle reads of a
// bundle's text), under `context` ("read bundle").
Result<DeliveryBundle> read_bundle_file(const std::string& path, std::string_view context);

// The whole bundle in the file `path` but for its source manifest's files (read past,
// checked to be JSON): its manifest keeps their count and root. What a release that
// continues it checks of it.
Result<dataset::DatasetProvenanceBundle> read_bundle_file_without_files(const std::string& path,
                                                                        std::string_view context);

// What one read of a listing file gave: its line and version (no entries), its digests,
// how many entries it has and whether their paths come in strictly increasing byte order
// (as every listing this tool writes has them: each path once).
struct ListingScan {
  FileListing head;
  ListingDigest digest;
  uint64_t entries = 0;
  bool in_path_order = true;
};

// Reads the listing in the file `path`, handing each entry to `each` (when given) in
// the listing's order; a failure of `each` ends the read with it. Entries are read as
// read_listing's JSON reader reads them, not checked (whoever uses them decides what an
// unsafe path is). Failures under `context` ("read file listing").
using ListingVisitor = std::function<Result<void>(ListingEntry&&)>;
Result<ListingScan> scan_listing_file(const std::string& path, std::string_view context,
                                      const ListingVisitor& each = {});

// The file `path` open for reading, refused unless it is a regular file (Io errors
// under `context`).
Result<FileHandle> open_document_file(const std::string& path, std::string_view context);

// The document in the file `path` open as a stream of its array at `key` (a top-level
// member), every byte read going to `hasher` when one is given.
struct DocumentStream {
  FileHandle file;
  std::unique_ptr<json::ArrayStream> stream;
};
Result<DocumentStream> open_document_stream(const std::string& path, std::string key, std::string_view context,
                                            crypto::Blake3* hasher = nullptr);

// The whole text of the file `path` (for the documents read whole when a stream cannot
// stand for them), Io errors under `context`.
Result<std::string> read_document_file(const std::string& path, std::string_view context);

}  // namespace kestrum::release
