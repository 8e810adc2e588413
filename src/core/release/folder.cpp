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

// Why a file that could not be hashed stops the release.
KestrumError failure_of(std::string_view root, const HashedFile& h) {
  if (h.failure == kStoppedByCaller) return KestrumError::io(kContext, kStoppedByCaller);
  if (h.failure == "changed while it was read")
    return failure(root, h.relative, "changed while it was released; release again").error();
  return failure(root, h.relative, h.failure).error();
}

// Why the first file in `order` that could not be hashed stops the release (the first in
// byte order of the path, so the same folder always gives the same message), if one could not.
std::optional<KestrumError> first_failure(std::string_view root, const std::vector<HashedFile>& hashed,
                                          const std::vector<size_t>& order) {
  for (size_t i : order)
    if (!hashed[i].root) return failure_of(root, hashed[i]);
  return std::nullopt;
}

Result<void> check_path(std::string_view root, std::string_view relative) {
  // The problem text completes the sentence "a path that ...", so it has to begin with a verb.
  if (auto problem = listing_path_problem(relative))
    return failure(root, relative, "a release cannot list a path that " + *problem);
  return {};
}

}  // namespace

Result<FolderWalk> walk_folder_files(std::string_view root, FileThreads threads, const ReuseBase* reuse,
                                     bool with_sha256, const FolderSink& sink) {
  FileHasher hasher(threads, with_sha256);
  FolderWalk out;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  out.walked_at_ns = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  // Each outcome in path order: the first file that could not be hashed stops the
  // release (the first in byte order of the path, so the same folder always gives the
  // same message).
  const FileHasher::Sink in_order = [&](HashedFile&& h) -> Result<void> {
    if (!h.root) return fail(failure_of(root, h));
    FileState state = FileState::of(h.relative, h.status);
    if (h.reused) {
      ++out.reused_files;
    } else {
      out.hashed_bytes += h.size;
    }
    if (h.entry.sha256) state.sha256 = h.entry.sha256;
    ++out.files;
    out.bytes += h.entry.byte_length;
    return sink(std::move(h.entry), std::move(state));
  };
  size_t count = 0;
  WalkVisitor visitor;
  visitor.path_order = true;
  // Each file is opened by the thread that hashes it, which spreads the opening over the
  // threads instead of leaving it all to the one that walks; with a previous release,
  // a file its metadata (as listed) vouch for is never opened.
  visitor.with_status = reuse != nullptr;
  visitor.status_threads = static_cast<size_t>(std::min<uint64_t>(threads.value_or(1), kSmallFileThreads));
  visitor.unopened = [&](UnopenedFile&& found) -> Result<void> {
    if (auto ok = check_path(root, found.relative); !ok) return ok;
    if (reuse) {
      if (const auto* previous = reuse->reusable(found.relative, *found.status, with_sha256)) {
        HashedFile done;
        done.index = count++;
        done.reused = true;
        done.root = Hash32{};
        static_cast<dataset::SourceFileEntry&>(done.entry) = previous->entry;
        done.entry.observed_mtime = observed_mtime(found.status->st_mtim);
        done.entry.sha256 = previous->state.sha256;
        done.relative = std::move(found.relative);
        done.status = *found.status;
        hasher.add_done(std::move(done));
        Progress::file_done();
        return hasher.deliver_in_order(in_order);
      }
    }
    if (auto added = hasher.add(count++, std::move(found)); !added) return added;
    return hasher.deliver_in_order(in_order);
  };
  visitor.skipped = [&](std::string_view relative, SkipReason reason) {
    out.skipped.push_back(SkippedPath{walk_display_path(root, relative),
                                      reason == SkipReason::SymbolicLink ? "symbolic link" : "special file"});
  };
  if (auto walked = walk_folder(root, visitor, kContext); !walked) return fail(std::move(walked.error()));
  if (auto rest = hasher.finish_in_order(in_order); !rest) return fail(std::move(rest.error()));
  if (reuse)
    if (auto confirmed = reuse->confirm(); !confirmed) return fail(std::move(confirmed.error()));
  std::sort(out.skipped.begin(), out.skipped.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

Result<FolderFiles> list_folder_files(std::string_view root, FileThreads threads, const ReuseBase* reuse,
                                      bool with_sha256) {
  FolderFiles out;
  auto walked = walk_folder_files(root, threads, reuse, with_sha256, [&](DigestedEntry&& entry, FileState&& state) {
    out.source_files.push_back(std::move(entry));
    out.file_states.push_back(std::move(state));
    return Result<void>{};
  });
  if (!walked) return fail(std::move(walked.error()));
  out.skipped = std::move(walked->skipped);
  out.reused_files = walked->reused_files;
  out.hashed_bytes = walked->hashed_bytes;
  out.walked_at_ns = walked->walked_at_ns;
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
