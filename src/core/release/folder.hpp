// The files of a release folder: walked through directory descriptors, each file opened
// relative to the directory it was listed in (by the thread that hashes it, or by the
// walk when a previous release's metadata must be compared) and hashed through that
// descriptor, so the bytes hashed are those of the file found inside the folder, whatever
// is swapped in meanwhile; small files a batch at a time on all threads, each with its
// size and modification time checked before and after.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "dataset/source_manifest.hpp"
#include "error.hpp"
#include "files/roots.hpp"
#include "json/fields.hpp"
#include "release/listing.hpp"
#include "release/reuse.hpp"

namespace kestrum::release {

// Something in the folder that a release does not hold.
struct SkippedPath {
  std::string path;  // under the folder, as messages show it
  std::string kind;  // "symbolic link" or "special file"

  static constexpr std::string_view json_name = "SkippedPath";
  static constexpr auto json_fields() {
    return std::tuple{json::field("path", &SkippedPath::path), json::field("kind", &SkippedPath::kind)};
  }
};

struct FolderFiles {
  std::vector<DigestedEntry> source_files;  // in byte order of the path
  std::vector<SkippedPath> skipped;                    // in byte order of the path
  uint64_t reused_files = 0;                           // roots taken from the previous release
  uint64_t hashed_bytes = 0;
  int64_t walked_at_ns = 0;          // when the walk started, for the next release's reuse
  std::vector<FileState> file_states;  // what each file was, in the order of source_files

  static constexpr std::string_view json_name = "FolderFiles";
  static constexpr auto json_fields() {
    using F = FolderFiles;
    using json::field;
    return std::tuple{field("source_files", &F::source_files), field("skipped", &F::skipped),
                      field("reused_files", &F::reused_files), field("hashed_bytes", &F::hashed_bytes),
                      field("walked_at_ns", &F::walked_at_ns), field("file_states", &F::file_states)};
  }
};

// The entry of every regular file under `root`: its path under the root, content root,
// size, and modification time (RFC 3339, whole seconds). Symbolic links and special
// files are skipped and reported. Io errors under "release folder" name the file: one
// that cannot be read, a name a listing cannot hold, a file that changed while it was
// hashed ("...: changed while it was released; release again").
// With `reuse`, a file whose metadata vouch for the previous release's entry takes its
// root from there, unhashed (reuse.hpp). With `with_sha256`, every entry and file state
// also holds the file's SHA-256, from the same read (or the previous release's state).
Result<FolderFiles> list_folder_files(std::string_view root, FileThreads threads, const ReuseBase* reuse = nullptr,
                                      bool with_sha256 = false);

// The same walk with nothing kept: each file's entry and state handed to `sink` in byte
// order of the path as soon as it and every file before it are hashed (a few files per
// thread wait for the ones before them). What the walk saw besides the entries:
struct FolderWalk {
  std::vector<SkippedPath> skipped;  // in byte order of the path
  uint64_t files = 0;
  uint64_t bytes = 0;                // of every file
  uint64_t reused_files = 0;
  uint64_t hashed_bytes = 0;
  int64_t walked_at_ns = 0;
};
using FolderSink = std::function<Result<void>(DigestedEntry&&, FileState&&)>;
Result<FolderWalk> walk_folder_files(std::string_view root, FileThreads threads, const ReuseBase* reuse,
                                     bool with_sha256, const FolderSink& sink);

// The entries of the files `relative_paths` under `root`, in that order, each opened
// beneath the root without following a symbolic link (files/walk.hpp), hashed and
// checked as list_folder_files does. For files listed by one machine and hashed by
// another (a release on a cluster).
Result<std::vector<DigestedEntry>> hash_files_beneath(std::string_view root,
                                                      std::span<const std::string_view> relative_paths,
                                                      FileThreads threads, bool with_sha256 = false);

}  // namespace kestrum::release
