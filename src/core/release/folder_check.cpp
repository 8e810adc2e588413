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

bool under(std::string_view path, std::string_view folder) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  if (folder.empty()) return false;
  return path == folder || (path.size() > folder.size() && path.substr(0, folder.size()) == folder &&
                            path[folder.size()] == '/');
}

std::string described(uint64_t size, std::string_view root) {
  return std::to_string(size) + " bytes, content root " + std::string(root);
}

}  // namespace

bool selected(const std::vector<std::string>& patterns, std::string_view path) {
  if (patterns.empty()) return true;
  const std::string text(path);
  for (const auto& pattern : patterns) {
    if (under(path, pattern)) return true;
    if (::fnmatch(pattern.c_str(), text.c_str(), 0) == 0) return true;
  }
  return false;
}

std::optional<std::string> unsafe_listed_path(std::string_view path) {
  return listing_path_problem(path);
}

void judge(const dataset::SourceFileEntry& entry, uint64_t size, std::string_view root_hex, FileChecks& out) {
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
    if (stop_requested()) return fail(KestrumError::io(kContext, kStoppedByCaller));
    const std::string_view path = path_of(i);
    if (auto unsafe = unsafe_listed_path(path)) {
      problem(path, "unsafe_path", "the listed path " + *unsafe + "; it was not opened");
      continue;
    }
    auto found = open_beneath(root, path);
    if (!found) {
      using Kind = BeneathFailure::Kind;
      switch (found.error().kind) {
        case Kind::NotPlain: problem(path, "unsafe_path", found.error().text); break;
        case Kind::ThroughLink: problem(path, "unsafe_path", found.error().text + "; it was not opened"); break;
        case Kind::Missing: problem(path, "missing", "not in the folder"); break;
        case Kind::NotRegular: problem(path, "not_a_file", found.error().text); break;
        case Kind::Unreadable:
          if (found.error().text.starts_with("the folder cannot be opened"))
            return fail(KestrumError::io(kContext, walk_display_path(root, "") + ": " + found.error().text));
          problem(path, "unreadable", found.error().text);
          break;
      }
      continue;
    }
    if (auto added = hasher.add(i, std::move(*found)); !added) return fail(std::move(added.error()));
  }
  auto hashed = hasher.finish();
  if (!hashed) return fail(std::move(hashed.error()));
  for (const auto& h : *hashed) {
    if (!h.root) {
      if (h.failure == kStoppedByCaller) return fail(KestrumError::io(kContext, kStoppedByCaller));
      problem(path_of(h.index), "unreadable", h.failure);
      continue;
    }
    judge(h.index, h, out);
  }
  std::sort(out.problems.begin(), out.problems.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

Result<FileChecks> check_files_beneath(std::string_view root, const std::vector<dataset::SourceFileEntry>& entries,
                                       FileThreads threads) {
  return check_paths_beneath(
      root, entries.size(), [&](size_t i) -> std::string_view { return entries[i].source_uri; }, threads, false,
      [&](size_t i, const HashedFile& h, FileChecks& out) { judge(entries[i], h.size, codec::hex_encode(*h.root), out); });
}

Result<std::vector<FileCheck>> find_extras(std::string_view root, const std::unordered_set<std::string>& listed,
                                           const std::vector<std::string>& patterns,
                                           const std::vector<std::string>& excluded) {
  std::vector<FileCheck> extras;
  auto consider = [&](std::string_view relative, std::string detail) {
    if (listed.contains(std::string(relative)) || !selected(patterns, relative)) return;
    for (const auto& folder : excluded)
      if (under(relative, folder)) return;
    extras.push_back({codec::display_name(relative), "extra", std::move(detail)});
  };
  WalkVisitor visitor;
  visitor.name_only = [&](std::string_view relative) -> Result<void> {
    consider(relative, "not in the listing");
    return {};
  };
  visitor.skipped = [&](std::string_view relative, SkipReason reason) {
    consider(relative, reason == SkipReason::SymbolicLink ? "a symbolic link not in the listing"
                                                          : "a special file not in the listing");
  };
  if (auto walked = walk_folder(root, visitor, kContext); !walked) return fail(std::move(walked.error()));
  std::sort(extras.begin(), extras.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return extras;
}

}  // namespace kestrum::release
