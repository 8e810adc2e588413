// Checking a delivered folder against a release's listing: each listed file opened
// beneath the folder (never through a symbolic link) and hashed, and the files the
// listing does not name found by a walk. Every finding is a line naming the file.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "dataset/source_manifest.hpp"
#include "error.hpp"
#include "files/roots.hpp"
#include "json/fields.hpp"
#include "release/file_hasher.hpp"
#include "release/listing.hpp"

namespace kestrum::release {

// What was found for one file: "changed" (other bytes), "missing", "extra" (not in the
// listing), "not_a_file" (a link, FIFO, device or folder where a file is listed),
// "unsafe_path" (a listed path that could lead outside the folder, or that leads through a
// symbolic link in it: never opened), "unreadable" (the system refused it, or it changed
// while it was read).
struct FileCheck {
  std::string path;  // as messages show it (display_name)
  std::string state;
  std::string detail;

  static constexpr std::string_view json_name = "FileCheck";
  static constexpr auto json_fields() {
    return std::tuple{json::field("path", &FileCheck::path), json::field("state", &FileCheck::state),
                      json::field("detail", &FileCheck::detail)};
  }
};

// The listed files checked: how many matched their entries, and every other finding.
struct FileChecks {
  uint64_t passed = 0;
  std::vector<FileCheck> problems;

  static constexpr std::string_view json_name = "FileChecks";
  static constexpr auto json_fields() {
    return std::tuple{json::field("passed", &FileChecks::passed), json::field("problems", &FileChecks::problems)};
  }
};

// Whether `path` is selected by `patterns` (none: every path). A pattern is a shell
// pattern matched against the whole path ('*' also crosses '/'), or a folder's path
// (with or without a final '/'), which selects everything under it.
bool selected(const std::vector<std::string>& patterns, std::string_view path);

// Whether `path` is the folder `folder` (trailing '/' ignored) or lies in it; and
// whether it does for any of `folders`.
bool under(std::string_view path, std::string_view folder);
bool under_any_of(std::string_view path, const std::vector<std::string>& folders);

// Which of `patterns` select some path, as paths go by one at a time (a listing read as
// a stream): a selection that selects nothing checked nothing.
class PatternsSeen {
 public:
  explicit PatternsSeen(const std::vector<std::string>& patterns);
  void see(std::string_view path);
  // The first pattern that selected none of the paths seen, or nothing.
  std::optional<std::string> unmatched() const;

 private:
  const std::vector<std::string>& patterns_;
  std::vector<bool> seen_;
};

// The refusal of a selection whose `pattern` selects no file of the release.
KestrumError nothing_selected(std::string_view pattern);

// Why a listed path must not be opened (unsafe_path), or nothing.
std::optional<std::string> unsafe_listed_path(std::string_view path);

// Counts a file found with `size` bytes and content root `root_hex` as passed, or adds
// a "changed" finding naming both versions.
void judge(const dataset::SourceFileEntry& entry, uint64_t size, std::string_view root_hex, FileChecks& out);

// The files of `entries` checked under `root`: each opened beneath it without following
// a symbolic link, hashed on `threads` threads and compared with its entry. Fails only
// when the folder cannot be opened or the caller asked to stop.
Result<FileChecks> check_files_beneath(std::string_view root, const std::vector<ListingEntry>& entries,
                                       FileThreads threads);

// What check_files_beneath does for any list of expected files: the `count` paths
// `path_of` gives, each opened beneath `root` (what cannot be opened is a finding) and
// hashed (with SHA-256 when `with_sha256`), then handed to `judge` with its index.
using HashedJudge = std::function<void(size_t index, const HashedFile& hashed, FileChecks& out)>;
Result<FileChecks> check_paths_beneath(std::string_view root, size_t count,
                                       const std::function<std::string_view(size_t)>& path_of, FileThreads threads,
                                       bool with_sha256, const HashedJudge& judge);

// A pattern of `patterns` that selects none of the `count` paths `path_of` gives, or
// nothing when each selects at least one: a check that selected nothing checked nothing.
std::optional<std::string> unmatched_pattern(const std::vector<std::string>& patterns, size_t count,
                                             const std::function<std::string_view(size_t)>& path_of);

// What a folder holds besides the listed paths: "extra" findings, and the release folders
// passed over. A release folder is known by its documents, not by its name: bundle.json
// and files.json beside nothing but the other documents a release folder holds
// (file-state.json, handovers.json, release.intoto.jsonl, summary.txt, and the ranges/
// that a publish adds), with no listed file in it; its receipts beside it go with it.
struct Extras {
  std::vector<FileCheck> extra;
  std::vector<FileCheck> passed_over;
};

// A path found in the folder that the listing does not name.
struct Unlisted {
  std::string path;
  bool regular = true;
  std::string detail;
};

// Sorts the unlisted paths found into extras and the release folders passed over;
// `lists_under(prefix)` says whether a listed path starts with `prefix` (a release
// folder holds no listed file).
Extras sort_out(std::vector<Unlisted> found, const std::function<bool(std::string_view prefix)>& lists_under);

// What lies under `root` besides the listed paths: files, links and special files that
// `patterns` select and that are not under an `excluded` path.
Result<Extras> find_extras(std::string_view root, const std::unordered_set<std::string>& listed,
                           const std::vector<std::string>& patterns, const std::vector<std::string>& excluded);

// The same for a folder whose file paths were listed elsewhere (`present`, objects under
// a prefix): all of them regular files.
Extras extras_among(const std::vector<std::string>& present, const std::unordered_set<std::string>& listed,
                    const std::vector<std::string>& patterns, const std::vector<std::string>& excluded);

}  // namespace kestrum::release
