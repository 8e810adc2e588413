// Source manifests: the existing files a dataset release starts from, committed to by
// one source root hash over a line per file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "error.hpp"
#include "hash32.hpp"
#include "json/fields.hpp"

namespace kestrum::dataset {

struct SourceFileEntry {
  std::string source_uri;
  std::string content_hash;
  uint64_t byte_length = 0;
  std::optional<std::string> observed_mtime;

  static constexpr std::string_view json_name = "SourceFileEntry";
  static constexpr auto json_fields() {
    using E = SourceFileEntry;
    return std::tuple{json::field("source_uri", &E::source_uri), json::field("content_hash", &E::content_hash),
                      json::field("byte_length", &E::byte_length), json::field("observed_mtime", &E::observed_mtime)};
  }
};

struct SourceManifest {
  std::string manifest_id;
  std::string manifest_created_at;
  std::string source_dataset_id;
  std::vector<SourceFileEntry> source_files;
  uint64_t source_file_count = 0;
  std::string source_root_hash;

  static constexpr std::string_view json_name = "SourceManifest";
  static constexpr auto json_fields() {
    using M = SourceManifest;
    return std::tuple{json::field("manifest_id", &M::manifest_id),
                      json::field("manifest_created_at", &M::manifest_created_at),
                      json::field("source_dataset_id", &M::source_dataset_id),
                      json::field("source_files", &M::source_files),
                      json::field("source_file_count", &M::source_file_count),
                      json::field("source_root_hash", &M::source_root_hash)};
  }
};

// BLAKE3 over the entries sorted by (uri, hash, length, mtime), one line each
// "uri|hash|length|mtime", joined with "\n". Does not validate.
Hash32 compute_source_root_hash(const std::vector<SourceFileEntry>& source_files);

// The characters that cannot appear in a field that enters a line: U+0000..U+001F, "|"
// and U+007F..U+009F (context "validate source manifest").
Result<void> validate_source_manifest_field(size_t index, std::string_view field, std::string_view value);

// The field checks of every entry, stopping at the first failure.
Result<void> validate_source_files_for_canonicalization(const std::vector<SourceFileEntry>& source_files);
// The same checks of one entry, `i` its position.
Result<void> validate_source_file(size_t i, const SourceFileEntry& entry);
// Appends the entry's line of the source root's text ("uri|hash|length|mtime", no
// newline): the root of entries already in its order is BLAKE3 of their lines joined
// with "\n", however they arrive.
void append_source_line(std::string& out, const SourceFileEntry& entry);

// Count, entry checks, then the stored root against the recomputed one.
Result<void> validate_source_manifest(const SourceManifest& manifest);

}  // namespace kestrum::dataset
