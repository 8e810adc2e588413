/*
 * Turns a folder into the entries of a release listing, with a content root for each file. A walk
 * gives each regular file to a hasher, or takes its digests from a previous release that vouches
 * for its metadata; results are read only after the hasher has finished, then put in byte order of
 * the path. The second entry point hashes a given list of paths instead and answers in the order
 * asked. Both refuse unlistable paths before reading them, and one file that could not be hashed
 * fails the whole call, so no partial result is returned.
 */
#include "release/folder.hpp"

#include <time.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "codec/hex.hpp"
#include "files/walk.hpp"
#include "progress.hpp"
#include "release/file_hasher.hpp"
#include "release/listing.hpp"
#include "stop.hpp"

namespace kestrum::release {

namespace {

constexpr std::string_view kContext = "release folder";

// Being a std::unexpected, the result can be returned as it is from functions of different Result
// types; first_failure unwraps it with .error().
std::unexpected<KestrumError> failure(std::string_view root, std::string_view relative, const std::string& text) {
  return fail(KestrumError::io(kContext, walk_display_path(root, relative) + ": " + text));
}

// The positions of hashed files in byte order of the path (the files themselves are
// large to move).
std::vector<size_t> path_order(const std::vector<HashedFile>& hashed) {
  // Sorts indices by comparing whole paths as bytes, which is not folder by folder: "a-b" comes
  // before "a/c" because '-' (0x2D) is less than '/' (0x2F).
  std::vector<size_t> order(hashed.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return hashed[a].relative < hashed[b].relative; });
  return order;
}

// Why the first file in `order` that could not be hashed stops the release (the first in
// byte order of the path, so the same folder always gives the same message), if one could not.
std::optional<KestrumError> first_failure(std::string_view root, const std::vector<HashedFile>& hashed,
                                          const std::vector<size_t>& order) {
  for (size_t i : order) {
    const HashedFile& h = hashed[i];
    if (h.root) continue;
    // A stop names no file, since the file it happened to interrupt is not at fault. A real
    // failure earlier in path order is still reported in its place.
    if (h.failure == kStoppedByCaller) return KestrumError::io(kContext, kStoppedByCaller);
    // Matched by exact text: if the hasher's wording changes, this must change with it, or the
    // user loses the advice to release again.
    if (h.failure == "changed while it was read")
      return failure(root, h.relative, "changed while it was released; release again").error();
    return failure(root, h.relative, h.failure).error();
  }
  return std::nullopt;
}

Result<void> check_path(std::string_view root, std::string_view relative) {
  // The problem text completes the sentence "a path that ...", so it has to begin with a verb.
  if (auto problem = listing_path_problem(relative))
    return failure(root, relative, "a release cannot list a path that " + *problem);
  return {};
}

}  // namespace

Result<FolderFiles> list_folder_files(std::string_view root, FileThreads threads, const ReuseBase* reuse,
                                      bool with_sha256) {
  FileHasher hasher(threads, with_sha256);
  FolderFiles out;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Read before the walk looks at any file, so no file state recorded below was taken earlier. The
  // cast comes before the multiplication to keep it in 64 bits: 5 s and 7 ns give 5000000007.
  out.walked_at_ns = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  std::vector<std::pair<DigestedEntry, FileState>> reused;
  size_t count = 0;
  WalkVisitor visitor;
  visitor.file = [&](WalkedFile&& found) -> Result<void> {
    if (auto ok = check_path(root, found.relative); !ok) return ok;
    if (reuse) {
      if (const auto* previous = reuse->reusable(found.relative, found.status, with_sha256)) {
        DigestedEntry entry;
        // Copies only the listing part of the entry. The modification time then comes from the
        // file as found now, and the SHA-256 from the previous state; it goes into the new state
        // too, so that the next release can reuse it in turn.
        static_cast<dataset::SourceFileEntry&>(entry) = previous->entry;
        entry.observed_mtime = observed_mtime(found.status.st_mtim);
        entry.sha256 = previous->state.sha256;
        FileState state = FileState::of(found.relative, found.status);
        state.sha256 = previous->state.sha256;
        reused.emplace_back(std::move(entry), std::move(state));
        // A reused file never reaches the hasher, so its progress is counted here.
        Progress::file_done();
        return {};
      }
    }
    return hasher.add(count++, std::move(found));
  };
  // Without a previous release to vouch for files by their metadata, the walk only lists:
  // each file is opened by the thread that hashes it, which spreads the opening over the
  // threads instead of leaving it all to the one that walks.
  if (!reuse) {
    // Just one of the two callbacks is set when the walk starts, so the path check has to be made
    // in this one as well.
    visitor.file = nullptr;
    visitor.unopened = [&](UnopenedFile&& found) -> Result<void> {
      if (auto ok = check_path(root, found.relative); !ok) return ok;
      return hasher.add(count++, std::move(found));
    };
  }
  visitor.skipped = [&](std::string_view relative, SkipReason reason) {
    out.skipped.push_back(SkippedPath{walk_display_path(root, relative),
                                      reason == SkipReason::SymbolicLink ? "symbolic link" : "special file"});
  };
  if (auto walked = walk_folder(root, visitor, kContext); !walked) return fail(std::move(walked.error()));
  auto hashed = hasher.finish();
  if (!hashed) return fail(std::move(hashed.error()));
  const auto order = path_order(*hashed);
  // finish() fails for the run as a whole; the failure of a single file arrives inside its result
  // and is only noticed here. Past this line each hashed file has a root.
  if (auto failed = first_failure(root, *hashed, order)) return fail(std::move(*failed));
  // The hashed files in path order, then the reused ones merged in.
  std::vector<DigestedEntry> entries;
  std::vector<FileState> states;
  entries.reserve(hashed->size() + reused.size());
  states.reserve(hashed->size() + reused.size());
  for (size_t i : order) {
    HashedFile& h = (*hashed)[i];
    out.hashed_bytes += h.size;
    states.push_back(FileState::of(h.relative, h.status));
    // The digest must be copied before the entry is moved away on the next line.
    if (h.sha256) states.back().sha256 = h.entry.sha256;
    entries.push_back(std::move(h.entry));
  }
  out.reused_files = reused.size();
  if (!reused.empty()) {
    for (auto& [entry, state] : reused) {
      entries.push_back(std::move(entry));
      states.push_back(std::move(state));
    }
    // Entries and states are sorted separately, and stay index for index only because both name a
    // file by the same path and no path occurs twice. Hashed a, c and reused b are appended as a,
    // c, b and sorted to a, b, c. Without reused files the order is already right.
    auto by_path = [](const auto& a, const auto& b) { return a.source_uri < b.source_uri; };
    std::sort(entries.begin(), entries.end(), by_path);
    std::sort(states.begin(), states.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  }
  out.source_files = std::move(entries);
  out.file_states = std::move(states);
  std::sort(out.skipped.begin(), out.skipped.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

Result<std::vector<DigestedEntry>> hash_files_beneath(std::string_view root,
                                                      std::span<const std::string_view> relative_paths,
                                                      FileThreads threads, bool with_sha256) {
  FileHasher hasher(threads, with_sha256);
  // The keys are views of the caller's paths, which must outlive the call.
  std::unordered_map<std::string_view, size_t> position;
  for (size_t i = 0; i < relative_paths.size(); ++i) {
    if (stop_requested()) return fail(KestrumError::io(kContext, kStoppedByCaller));
    const std::string_view relative = relative_paths[i];
    if (auto ok = check_path(root, relative); !ok) return fail(std::move(ok.error()));
    // For "a", "b", "a" the third insertion finds the key taken and the call fails, rather than
    // hashing one file twice.
    if (!position.emplace(relative, i).second) return failure(root, relative, "named twice");
    auto found = open_beneath(root, relative);
    if (!found) return failure(root, relative, found.error().text);
    if (auto added = hasher.add(i, std::move(*found)); !added) return fail(std::move(added.error()));
  }
  auto hashed = hasher.finish();
  if (!hashed) return fail(std::move(hashed.error()));
  if (auto failed = first_failure(root, *hashed, path_order(*hashed))) return fail(std::move(*failed));
  // In the order asked: each file was added with its position.
  std::vector<DigestedEntry> entries(hashed->size());
  // The index given to add() is the slot in the answer. Each of 0 to n-1 was added once, as any
  // path that could not be added has already ended the call.
  for (auto& h : *hashed) entries[h.index] = std::move(h.entry);
  return entries;
}

}  // namespace kestrum::release
