// Checking a delivered folder against a release read from its files, in one walk of the
// folder beside one read of the listing: both in byte order of the path, so each listed
// file is met where the walk finds it (and hashed there, opened in its own directory),
// each file the walk finds and the listing does not name is an extra at once, and
// nothing of either is held but what the check reports. The verdicts are those of
// verify_release_folder for the same folder and release.
#include <algorithm>
#include <deque>
#include <unordered_set>

#include "codec/debug_text.hpp"
#include "codec/hex.hpp"
#include "crypto/blake3.hpp"
#include "files/walk.hpp"
#include "release/file_hasher.hpp"
#include "release/folder_check.hpp"
#include "release/folder_verify.hpp"
#include "release/release_files.hpp"
#include "stop.hpp"

namespace kestrum::release {

namespace {

using verification::VerificationState;

constexpr std::string_view kContext = "verify release folder";
constexpr std::string_view kListingContext = "read file listing";

}  // namespace

Result<FolderReport> verify_release_folder_files(std::string_view root, const std::string& bundle_path,
                                                 const std::string& listing_path, const FolderVerifyOptions& options,
                                                 FileThreads threads) {
  auto bundle = read_bundle_file(bundle_path, "read bundle");
  if (!bundle) return fail(std::move(bundle.error()));
  // What only the whole-text check knows how to do: files checked elsewhere, a folder's
  // paths given, credentials judged.
  auto whole = [&]() -> Result<FolderReport> {
    auto text = read_document_file(listing_path, kListingContext);
    if (!text) return fail(std::move(text.error()));
    return verify_release_folder(root, *bundle, *text, options, threads);
  };
  if (options.checked || options.present || options.credentials) return whole();

  // One read for the listing's digests, order and the patterns it matches.
  PatternsSeen matched(options.only);
  auto scan = scan_listing_file(listing_path, kListingContext, [&](ListingEntry&& entry) -> Result<void> {
    matched.see(entry.source_uri);
    return {};
  });
  if (!scan) return fail(std::move(scan.error()));
  // A listing this tool did not write in path order is checked the way any is.
  if (!scan->in_path_order) return whole();

  auto release = check_release(*bundle, scan->digest, scan->head, options);
  if (!release) return fail(std::move(release.error()));
  if (auto pattern = matched.unmatched()) return fail(nothing_selected(*pattern));
  FolderReport report;
  report.subject = std::move(release->subject);
  report.states = std::move(release->states);
  report.reasons = std::move(release->reasons);
  report.trust = std::move(release->trust);
  report.files_listed = scan->entries;
  if (!release->verified) {
    report.states.push_back(area("files_state", VerificationState::NotEvaluated, std::string(kNotComparedNote)));
    explain_not_evaluated(report.states);
    return report;
  }

  // The walk beside the listing. Listed files the walk does not find as regular files
  // are checked by path afterwards (missing, a link, a special file, under a link), as
  // the whole-text check checks every listed file.
  std::vector<FileCheck> findings;  // listed paths never opened
  FileChecks checks;
  std::vector<ListingEntry> unfound;
  std::vector<Unlisted> unlisted;
  std::vector<Unlisted> skipped;  // links and special files: extra unless listed
  struct Hashing {
    std::string path;
    std::string content_hash;
    uint64_t byte_length;
  };
  std::deque<Hashing> hashing;  // the files handed to the hasher, in its order
  uint64_t selected_files = 0;
  size_t handed = 0;  // files handed to the hasher
  FileHasher hasher(threads);
  const FileHasher::Sink judged = [&](HashedFile&& h) -> Result<void> {
    Hashing listed = std::move(hashing.front());
    hashing.pop_front();
    if (!h.root) {
      if (h.failure == kStoppedByCaller) return fail(KestrumError::io(kContext, kStoppedByCaller));
      checks.problems.push_back({codec::display_name(listed.path), "unreadable", h.failure});
      return {};
    }
    dataset::SourceFileEntry entry;
    entry.source_uri = std::move(listed.path);
    entry.content_hash = std::move(listed.content_hash);
    entry.byte_length = listed.byte_length;
    judge(entry, h.size, codec::hex_encode(*h.root), checks);
    return {};
  };

  // The listing's entries from a second read, pulled as the walk reaches their paths.
  std::optional<ListingEntry> cursor;
  // Its bytes must be those whose digests the release was checked by.
  crypto::Blake3 read_again;
  auto listing = open_document_stream(listing_path, "source_files", kListingContext, &read_again);
  if (!listing) return fail(std::move(listing.error()));
  json::ArrayStream& stream = *listing->stream;
  auto next_entry = [&]() -> Result<std::optional<ListingEntry>> {
    auto element = stream.next();
    if (!element) return fail(std::move(element.error()));
    if (!*element) return std::optional<ListingEntry>();
    auto entry = json::parse<ListingEntry>(**element);
    if (!entry) return fail(KestrumError::serialization(kListingContext, "invalid json: " + entry.error()));
    return std::optional<ListingEntry>(std::move(*entry));
  };
  auto advance = [&]() -> Result<void> {
    auto next = next_entry();
    if (!next) return fail(std::move(next.error()));
    cursor = std::move(*next);
    return {};
  };
  if (auto first = advance(); !first) return fail(std::move(first.error()));
  // Every entry before `path` is one the walk did not find.
  auto pass_before = [&](std::string_view path) -> Result<void> {
    while (cursor && (path.empty() || cursor->source_uri < path)) {
      if (selected(options.only, cursor->source_uri)) {
        if (auto unsafe = unsafe_listed_path(cursor->source_uri)) {
          findings.push_back({codec::display_name(cursor->source_uri), "unsafe_path",
                              "the listed path " + *unsafe + "; it was not opened"});
        } else {
          unfound.push_back(std::move(*cursor));
          ++selected_files;
        }
      }
      if (auto moved = advance(); !moved) return moved;
    }
    return {};
  };

  WalkVisitor visitor;
  visitor.path_order = true;
  visitor.unopened = [&](UnopenedFile&& found) -> Result<void> {
    if (auto passed = pass_before(found.relative); !passed) return passed;
    if (cursor && cursor->source_uri == found.relative) {
      ListingEntry entry = std::move(*cursor);
      if (auto moved = advance(); !moved) return moved;
      if (!selected(options.only, entry.source_uri)) return {};
      if (auto unsafe = unsafe_listed_path(entry.source_uri)) {
        findings.push_back({codec::display_name(entry.source_uri), "unsafe_path",
                            "the listed path " + *unsafe + "; it was not opened"});
        return {};
      }
      ++selected_files;
      hashing.push_back({std::move(entry.source_uri), std::move(entry.content_hash), entry.byte_length});
      if (auto added = hasher.add(handed++, std::move(found)); !added) return added;
      return hasher.deliver_in_order(judged);
    }
    if (selected(options.only, found.relative) && !under_any_of(found.relative, options.exclude))
      unlisted.push_back({found.relative, true, "not in the listing"});
    return {};
  };
  visitor.skipped = [&](std::string_view relative, SkipReason reason) {
    skipped.push_back({std::string(relative), false,
                       reason == SkipReason::SymbolicLink ? "a symbolic link not in the listing"
                                                          : "a special file not in the listing"});
  };
  if (auto walked = walk_folder(root, visitor, "check release folder"); !walked) return fail(std::move(walked.error()));
  if (auto rest = pass_before(""); !rest) return fail(std::move(rest.error()));
  if (auto rest = hasher.finish_in_order(judged); !rest) return fail(std::move(rest.error()));
  if (auto frame = stream.frame(); !frame) return fail(std::move(frame.error()));
  if (read_again.finalize() != scan->digest.root)
    return fail(KestrumError::validation(kContext, "the file listing changed while it was read; check again"));

  // The listed files the walk did not find, each checked by its path.
  std::unordered_set<std::string> not_walked;
  for (const auto& entry : unfound) not_walked.insert(entry.source_uri);
  auto by_path = check_files_beneath(root, unfound, threads);
  if (!by_path) return fail(std::move(by_path.error()));
  checks.passed += by_path->passed;
  checks.problems.insert(checks.problems.end(), by_path->problems.begin(), by_path->problems.end());
  std::sort(checks.problems.begin(), checks.problems.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });

  report.files_checked = selected_files + findings.size();
  report.files_passed = checks.passed;
  findings.insert(findings.end(), checks.problems.begin(), checks.problems.end());

  // What the listing does not name: the files the walk met beside it, and the links and
  // special files it passed over that are not listed paths.
  for (auto& s : skipped)
    if (!not_walked.contains(s.path) && selected(options.only, s.path) && !under_any_of(s.path, options.exclude))
      unlisted.push_back(std::move(s));
  auto extras = sort_out(std::move(unlisted), [&](std::string_view prefix) {
    bool found = false;
    auto again = scan_listing_file(listing_path, kListingContext, [&](ListingEntry&& entry) -> Result<void> {
      found = found || entry.source_uri.starts_with(prefix);
      return {};
    });
    return !again || found;
  });
  const bool extras_fail = !extras.extra.empty() && !options.allow_extra.value_or(false);
  const bool files_fail = !findings.empty() || extras_fail;
  findings.insert(findings.end(), extras.extra.begin(), extras.extra.end());
  std::stable_sort(findings.begin(), findings.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  report.files = std::move(findings);
  report.passed_over = std::move(extras.passed_over);
  report.states.push_back(area("files_state", files_fail ? VerificationState::Failed : VerificationState::Passed));
  explain_not_evaluated(report.states);
  report.verified = verifies(report.states, {"checkpoint_state", "listing_state", "files_state"});
  return report;
}

}  // namespace kestrum::release
