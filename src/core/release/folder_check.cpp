/*
 * Compares a folder with a list of expected paths and turns each difference into a FileCheck.
 * check_paths_beneath takes the listed paths through three stages: it refuses the unsafe ones,
 * opens the rest beneath the root, and hands each hashed file to a judge once the hasher has
 * finished. find_extras and extras_among go the other way, from the paths present to those not
 * listed, and both end in sort_out, which tells stray files from whole release folders. The
 * pattern functions rest on selected, so listed and unlisted paths are filtered by one rule.
 */
#include "release/folder_check.hpp"

#include <fnmatch.h>

#include <algorithm>

#include "codec/debug_text.hpp"
#include "codec/hex.hpp"
#include "files/walk.hpp"
#include "release/listing.hpp"
#include "stop.hpp"

namespace kestrum::release {

namespace {

constexpr std::string_view kContext = "check release folder";

std::string described(uint64_t size, std::string_view root) {
  return std::to_string(size) + " bytes, content root " + std::string(root);
}

}  // namespace

// Compares whole path segments: for the folder "data/" the slash is dropped, "data/a.txt" lies in
// it, and "database/a.txt" does not, because the character after the prefix is 'b' and not '/'.
bool under(std::string_view path, std::string_view folder) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  // A folder given as "/" has nothing left here and holds no path, so it cannot stand for the
  // whole release.
  if (folder.empty()) return false;
  return path == folder || (path.size() > folder.size() && path.substr(0, folder.size()) == folder &&
                            path[folder.size()] == '/');
}

bool under_any_of(std::string_view path, const std::vector<std::string>& folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) { return under(path, folder); });
}

KestrumError nothing_selected(std::string_view pattern) {
  return KestrumError::validation("select release files",
                                  "no file of the release matches " + codec::display_name(pattern));
}

// Keeps a reference to the caller's vector, which must outlive this object and keep its length:
// seen_ gets its one flag per pattern here and does not grow.
PatternsSeen::PatternsSeen(const std::vector<std::string>& patterns)
    : patterns_(patterns), seen_(patterns.size(), false) {}

void PatternsSeen::see(std::string_view path) {
  // Each pattern is tested alone, so that a match of another does not count for it, and is skipped
  // after its first match.
  for (size_t i = 0; i < patterns_.size(); ++i)
    if (!seen_[i]) seen_[i] = selected({patterns_[i]}, path);
}

std::optional<std::string> PatternsSeen::unmatched() const {
  // Goes in the caller's order, so the earliest of several unmatched patterns is named. The answer
  // is final only once the last path has been seen.
  for (size_t i = 0; i < patterns_.size(); ++i)
    if (!seen_[i]) return patterns_[i];
  return std::nullopt;
}

bool selected(const std::vector<std::string>& patterns, std::string_view path) {
  if (patterns.empty()) return true;
  // fnmatch needs a null-terminated string, which a string_view does not promise; one copy serves
  // the whole loop.
  const std::string text(path);
  for (const auto& pattern : patterns) {
    // Needed beside fnmatch, since "data" as a shell pattern matches the path "data" but not
    // "data/a.txt".
    if (under(path, pattern)) return true;
    if (::fnmatch(pattern.c_str(), text.c_str(), 0) == 0) return true;
  }
  return false;
}

std::optional<std::string> unsafe_listed_path(std::string_view path) {
  return listing_path_problem(path);
}

void judge(const dataset::SourceFileEntry& entry, uint64_t size, std::string_view root_hex, FileChecks& out) {
  // The roots are compared as text, so letter case counts, and the size must agree as well.
  if (root_hex == entry.content_hash && size == entry.byte_length) {
    ++out.passed;
    return;
  }
  out.problems.push_back({codec::display_name(entry.source_uri), "changed",
                          "holds " + described(size, root_hex) + "; the release lists " +
                              described(entry.byte_length, entry.content_hash)});
}

Result<FileChecks> check_paths_beneath(std::string_view root, size_t count,
                                       const std::function<std::string_view(size_t)>& path_of, FileThreads threads,
                                       bool with_sha256, const HashedJudge& judge) {
  FileChecks out;
  auto problem = [&](std::string_view path, std::string state, std::string detail) {
    out.problems.push_back({codec::display_name(path), std::move(state), std::move(detail)});
  };
  FileHasher hasher(threads, with_sha256);
  for (size_t i = 0; i < count; ++i) {
    // Asked before each path, so a stop leaves the rest unopened. It is a failure and not a
    // shorter result, which could be taken for a complete check.
    if (stop_requested()) return fail(KestrumError::io(kContext, kStoppedByCaller));
    const std::string_view path = path_of(i);
    if (auto unsafe = unsafe_listed_path(path)) {
      problem(path, "unsafe_path", "the listed path " + *unsafe + "; it was not opened");
      continue;
    }
    // A path that cannot be opened becomes a finding and the loop goes on, so one bad file does
    // not hide the state of the others.
    auto found = open_beneath(root, path);
    if (!found) {
      using Kind = BeneathFailure::Kind;
      switch (found.error().kind) {
        case Kind::NotPlain: problem(path, "unsafe_path", found.error().text); break;
        case Kind::ThroughLink: problem(path, "unsafe_path", found.error().text + "; it was not opened"); break;
        case Kind::Missing: problem(path, "missing", "not in the folder"); break;
        case Kind::NotRegular: problem(path, "not_a_file", found.error().text); break;
        case Kind::Unreadable:
          // This text is about the root and not the listed file. Without the test, a root that
          // cannot be opened would give one "unreadable" finding per path instead of a single
          // failure.
          if (found.error().text.starts_with("the folder cannot be opened"))
            return fail(KestrumError::io(kContext, walk_display_path(root, "") + ": " + found.error().text));
          problem(path, "unreadable", found.error().text);
          break;
      }
      continue;
    }
    // The index travels with the opened file and is what ties its hash back to its path and entry
    // below.
    if (auto added = hasher.add(i, std::move(*found)); !added) return fail(std::move(added.error()));
  }
  auto hashed = hasher.finish();
  if (!hashed) return fail(std::move(hashed.error()));
  // The judge is called from this loop, after finish, so it can write to `out` without a lock.
  for (const auto& h : *hashed) {
    if (!h.root) {
      // A stop noticed during hashing arrives as the failure of one file; it ends the whole check
      // instead of being reported as an unreadable file.
      if (h.failure == kStoppedByCaller) return fail(KestrumError::io(kContext, kStoppedByCaller));
      // Asks path_of for this index a second time, so it must give the same path for an index
      // throughout the call.
      problem(path_of(h.index), "unreadable", h.failure);
      continue;
    }
    judge(h.index, h, out);
  }
  std::sort(out.problems.begin(), out.problems.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

Result<FileChecks> check_files_beneath(std::string_view root, const std::vector<ListingEntry>& entries,
                                       FileThreads threads) {
  // The judge may dereference h.root because check_paths_beneath has already turned files without
  // a root into findings.
  return check_paths_beneath(
      root, entries.size(), [&](size_t i) -> std::string_view { return entries[i].source_uri; }, threads, false,
      [&](size_t i, const HashedFile& h, FileChecks& out) { judge(entries[i], h.size, codec::hex_encode(*h.root), out); });
}

std::optional<std::string> unmatched_pattern(const std::vector<std::string>& patterns, size_t count,
                                             const std::function<std::string_view(size_t)>& path_of) {
  for (const auto& pattern : patterns) {
    // A list of one, because selected takes an empty list to mean every path. With a count of 0,
    // the first pattern is returned as unmatched.
    const std::vector<std::string> one{pattern};
    bool any = false;
    for (size_t i = 0; i < count && !any; ++i) any = selected(one, path_of(i));
    if (!any) return pattern;
  }
  return std::nullopt;
}

namespace {

constexpr std::string_view kReleaseDocuments[] = {"bundle.json",    "files.json",           "file-state.json",
                                                  "handovers.json", "release.intoto.jsonl", "summary.txt",
                                                  "layout.json"};
constexpr std::string_view kRangeSuffixes[] = {".descriptor.json", ".obao"};

std::string_view parent_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Whether `relative` (a path inside a release folder) is one of its documents.
bool release_document(std::string_view relative) {
  if (relative.find('/') == std::string_view::npos)
    return std::find(std::begin(kReleaseDocuments), std::end(kReleaseDocuments), relative) !=
           std::end(kReleaseDocuments);
  // The sidecar C2PA manifests of a release that gives its files Content Credentials.
  if (relative.starts_with(kSidecarFolder)) return relative.ends_with(kSidecarSuffix);
  if (!relative.starts_with("ranges/")) return false;
  // Looks at the ending only, at whatever depth: "ranges/a/b.obao" is a document,
  // "ranges/notes.txt" is not.
  return std::any_of(std::begin(kRangeSuffixes), std::end(kRangeSuffixes),
                     [&](std::string_view suffix) { return relative.ends_with(suffix); });
}

}  // namespace

// Finds the release folders first and splits the paths afterwards. Given old/bundle.json,
// old/files.json, old.receipts.jsonl and notes.txt, "old" is passed over with its receipts and
// notes.txt is extra; one more file old/notes.txt makes all five extra.
Extras sort_out(std::vector<Unlisted> found, const std::function<bool(std::string_view prefix)>& lists_under) {
  Extras out;
  std::unordered_set<std::string> paths;
  for (const auto& f : found)
    if (f.regular) paths.insert(f.path);
  std::vector<std::string> folders;
  for (const auto& f : found) {
    std::string_view folder = parent_of(f.path);
    // A bundle.json directly in the root has no parent folder and is therefore not taken as the
    // mark of a release folder.
    if (!f.regular || folder.empty() || f.path.substr(folder.size() + 1) != "bundle.json") continue;
    if (!paths.contains(std::string(folder) + "/files.json")) continue;
    const std::string prefix = std::string(folder) + "/";
    bool documents_only = true;
    // The final '/' in the prefix keeps "old2/x" from counting as content of "old". A link or
    // special file inside is enough to disqualify the folder, even under a document's name.
    for (const auto& g : found)
      if (g.path.starts_with(prefix))
        documents_only = documents_only && g.regular && release_document(g.path.substr(prefix.size()));
    if (documents_only && !lists_under(prefix)) folders.push_back(std::string(folder));
  }
  auto passed_over = [&](std::string_view path) {
    return std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) {
      return (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/') ||
             path == folder + ".receipts.jsonl";
    });
  };
  for (auto& f : found)
    if (!passed_over(f.path)) out.extra.push_back({codec::display_name(f.path), "extra", std::move(f.detail)});
  for (const auto& folder : folders)
    out.passed_over.push_back({codec::display_name(folder), "release_folder", "a release's documents"});
  std::sort(out.extra.begin(), out.extra.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  std::sort(out.passed_over.begin(), out.passed_over.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

namespace {

// The function returned refers to `listed` and must not outlive it; both callers use it within
// their own call.
std::function<bool(std::string_view)> listing_under(const std::unordered_set<std::string>& listed) {
  return [&listed](std::string_view prefix) {
    return std::any_of(listed.begin(), listed.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
}

}  // namespace

Result<Extras> find_extras(std::string_view root, const std::unordered_set<std::string>& listed,
                           const std::vector<std::string>& patterns, const std::vector<std::string>& excluded) {
  std::vector<Unlisted> found;
  // Both visitor callbacks come through here, so links and special files obey the same listing,
  // patterns and exclusions as regular files.
  auto consider = [&](std::string_view relative, bool regular, std::string detail) {
    if (listed.contains(std::string(relative)) || !selected(patterns, relative)) return;
    if (under_any_of(relative, excluded)) return;
    found.push_back({std::string(relative), regular, std::move(detail)});
  };
  WalkVisitor visitor;
  visitor.name_only = [&](std::string_view relative) -> Result<void> {
    consider(relative, true, "not in the listing");
    return {};
  };
  visitor.skipped = [&](std::string_view relative, SkipReason reason) {
    consider(relative, false, reason == SkipReason::SymbolicLink ? "a symbolic link not in the listing"
                                                                 : "a special file not in the listing");
  };
  if (auto walked = walk_folder(root, visitor, kContext); !walked) return fail(std::move(walked.error()));
  return sort_out(std::move(found), listing_under(listed));
}

Extras extras_among(const std::vector<std::string>& present, const std::unordered_set<std::string>& listed,
                    const std::vector<std::string>& patterns, const std::vector<std::string>& excluded) {
  std::vector<Unlisted> found;
  // Applies the filters of find_extras to names already known, without touching a file system.
  for (const auto& path : present) {
    if (listed.contains(path) || !selected(patterns, path)) continue;
    if (under_any_of(path, excluded)) continue;
    found.push_back({path, true, "not in the listing"});
  }
  return sort_out(std::move(found), listing_under(listed));
}

}  // namespace kestrum::release
