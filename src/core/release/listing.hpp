// The file listing of a folder release: every file's path under the folder, its content
// root, size and modification time. A release publishes its listing (its checkpoint
// commits to the listing's content root), so a file of the release is proved by the
// listing's proof and its entry in the listing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "checkpoint/checkpoint.hpp"
#include "content/content.hpp"
#include "dataset/source_manifest.hpp"
#include "hash32.hpp"
#include "error.hpp"
#include "json/fields.hpp"

namespace kestrum::release {

// The listing's file name in a release folder, and its artifact id.
inline constexpr std::string_view kListingName = "files.json";

// A file's entry in a listing: its source entry and, in a release that gives its files
// Content Credentials, where its sidecar C2PA manifest lies in the release folder
// (`sidecar_ref`) and the BLAKE3 hash of the manifest's bytes. The listing's root, which
// the checkpoint commits to, then covers every manifest. Entries without them are
// written as they always were.
struct ListingEntry : dataset::SourceFileEntry {
  std::optional<std::string> c2pa_manifest_ref;
  std::optional<std::string> c2pa_manifest_hash;

  static constexpr std::string_view json_name = "ListingEntry";
  static constexpr auto json_fields() {
    using E = ListingEntry;
    return std::tuple_cat(dataset::SourceFileEntry::json_fields(),
                          std::tuple{json::field_omitted_when_absent("c2pa_manifest_ref", &E::c2pa_manifest_ref),
                                     json::field_omitted_when_absent("c2pa_manifest_hash", &E::c2pa_manifest_hash)});
  }
};

// Where the sidecar manifest of the file at `path` lies in its release folder:
// kSidecarFolder PATH kSidecarSuffix ("c2pa/" PATH ".c2pa"). A listing names no other
// place, so a reader never opens a path a document chose.
inline constexpr std::string_view kSidecarFolder = "c2pa/";
inline constexpr std::string_view kSidecarSuffix = ".c2pa";
std::string sidecar_ref(std::string_view path);

struct FileListing {
  std::string dataset_id;
  std::string dataset_version;
  std::vector<ListingEntry> source_files;

  static constexpr std::string_view json_name = "FileListing";
  static constexpr auto json_fields() {
    using L = FileListing;
    return std::tuple{json::field("dataset_id", &L::dataset_id), json::field("dataset_version", &L::dataset_version),
                      json::field("source_files", &L::source_files)};
  }
};

// A listing's line and version alone: its files are read past (checked, not kept).
struct FileListingHead : FileListing {
  static constexpr auto json_fields() { return json::fields_without<&FileListing::json_fields, "source_files">(); }
};

// A listing entry with its file's SHA-256 when that was asked for: what hashing the files
// of a release gives. The listing holds the entry alone; the SHA-256 goes to the
// release's in-toto statement and its file state.
struct DigestedEntry : ListingEntry {
  std::optional<std::string> sha256;

  static constexpr std::string_view json_name = "DigestedEntry";
  static constexpr auto json_fields() {
    return std::tuple_cat(ListingEntry::json_fields(),
                          std::tuple{json::field_omitted_when_absent("sha256", &DigestedEntry::sha256)});
  }
};

// Why `path` cannot name a file of a release, or nothing when it can. A path is data,
// never a place: it must be relative, its names joined by single '/', none empty, "." or
// "..", valid UTF-8 without control characters, and without '|' (a source manifest line
// separates its fields with it). Whoever opens a listed file can then join the path to
// a folder and stay inside it (as long as no name in it is a symbolic link there).
std::optional<std::string> listing_path_problem(std::string_view path);

// Why the manifest fields of `entry` cannot stand in a listing, or nothing: both or
// neither, the reference exactly sidecar_ref of the path, the hash 64 lower-case hex
// digits.
std::optional<std::string> manifest_fields_problem(const ListingEntry& entry);

// The listing text: its canonical JSON and a newline, with spaces before each entry that
// would cross a multiple of kListingChunk bytes (when it fits in one chunk) so that it
// starts a chunk instead: the Bao proof of one entry then holds one chunk's worth of the
// listing's bytes, never two. Every path must pass listing_path_problem and appear once,
// and every entry's manifest fields manifest_fields_problem (Validation error "build
// file listing: source_files[i]...").
inline constexpr uint64_t kListingChunk = 1024;  // a BLAKE3 chunk
Result<std::string> write_listing(const FileListing& listing);

// The checks write_listing makes of the entry at position `i`, for a writer that lists
// entries as they come: `order` says whether its path is listed for the first time
// (Fits), was listed before (Repeated), or, where entries must come in byte order of
// their paths, comes before the one before it (Early).
enum class EntryOrder { Fits, Repeated, Early };
Result<void> check_listing_entry(size_t i, const ListingEntry& entry, EntryOrder order, std::string_view context);
inline constexpr std::string_view kListingWriteContext = "build file listing";

// Reads a listing (strict: duplicate keys refused) and checks its paths as write_listing
// does; failures under `context`.
Result<FileListing> read_listing(std::string_view text, std::string_view context);

// The entry of `source_uri`, or null.
const ListingEntry* find_entry(const FileListing& listing, std::string_view source_uri);

// How a release's checkpoint names the line and version of the listing it publishes: the
// listing artifact's content_descriptor_ref, "kestrum-listing://" and the dataset id and
// version, each percent-encoded (every byte but letters, digits and "-._~"), joined by
// "/". The checkpoint's signature and log root cover it, so a package that carries the
// checkpoint proves its line without the listing.
std::string listing_ref(std::string_view dataset_id, std::string_view dataset_version);

// The line and version a listing ref names; nothing for any other text (a ref of another
// form, or one not written exactly as listing_ref writes it).
struct ListingLine {
  std::string dataset_id;
  std::string dataset_version;
};
std::optional<ListingLine> line_of_listing_ref(std::string_view ref);

// The line and version the checkpoint `manifest` names for its listing artifact, if it
// names them.
std::optional<ListingLine> committed_line(const checkpoint::CheckpointManifest& manifest);

// The content descriptor of a release's listing (its bytes, and their BLAKE3 root): how
// every release describes it, whoever builds the description.
Result<content::ContentDescriptor> describe_listing(std::string_view listing_text, const Hash32& root);
// The same from the listing's digests and length (a listing written as it grew).
Result<content::ContentDescriptor> describe_listing(const Hash32& root, const Hash32& sha256, uint64_t size);

// What describing a listing needs of its bytes, taken in one read of them.
struct ListingDigest {
  Hash32 root;    // BLAKE3
  Hash32 sha256;
  uint64_t size = 0;
};
ListingDigest digest_listing(std::string_view listing_text);

}  // namespace kestrum::release
