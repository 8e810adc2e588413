#include "release/folder_verify.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "codec/debug_text.hpp"
#include "codec/hex.hpp"
#include "delivery/delivery_proofs.hpp"
#include "envelope/verification.hpp"
#include "release/listing.hpp"

namespace kestrum::release {

namespace {

using verification::VerificationState;

constexpr std::string_view kContext = "verify release folder";

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The log root the check trusts: the one given, or the one the pinned key (through the
// line's hand-overs) signed in the checkpoint; the trust row says whether it did.
std::optional<Hash32> trusted_root(const dataset::DatasetProvenanceBundle& bundle, std::string_view dataset_id,
                                   const FolderVerifyOptions& options, VerificationState& trust,
                                   std::vector<std::string>& reasons) {
  std::optional<Hash32> root;
  if (options.trusted_root) {
    auto parsed = codec::parse_hash32_hex(*options.trusted_root);
    if (parsed) root = *parsed;
    else reasons.push_back("the trusted log root is not 64 hex digits");
  }
  if (!options.trusted_key) return root;
  auto signed_root = vouched_root(bundle.checkpoint_manifest, dataset_id, *options.trusted_key, options.handovers,
                                  trust, reasons);
  if (!signed_root) return std::nullopt;
  if (root && *root != *signed_root) {
    trust = VerificationState::Failed;
    reasons.push_back("the pinned key signed another log root than the one given");
    return std::nullopt;
  }
  return signed_root;
}

}  // namespace

Result<std::vector<dataset::SourceFileEntry>> entries_to_check(std::string_view listing_text,
                                                               const std::vector<std::string>& only) {
  auto listing = json::from_json<FileListing>("read file listing", listing_text);
  if (!listing) return fail(std::move(listing.error()));
  std::vector<dataset::SourceFileEntry> entries;
  std::unordered_set<std::string_view> seen;
  for (auto& entry : listing->source_files) {
    if (!selected(only, entry.source_uri) || unsafe_listed_path(entry.source_uri)) continue;
    if (!seen.insert(entry.source_uri).second) continue;
    entries.push_back(std::move(entry));
  }
  return entries;
}

FileChecks check_found_files(const std::vector<dataset::SourceFileEntry>& entries,
                             const std::vector<FoundFile>& found) {
  std::unordered_map<std::string_view, const FoundFile*> by_path;
  for (const auto& f : found) by_path.emplace(f.source_uri, &f);
  FileChecks out;
  for (const auto& entry : entries) {
    auto it = by_path.find(entry.source_uri);
    const FoundFile* f = it == by_path.end() ? nullptr : it->second;
    if (!f || (f->failure && *f->failure == "missing")) {
      out.problems.push_back({codec::display_name(entry.source_uri), "missing", "not in the folder"});
    } else if (f->failure || !f->content_hash) {
      out.problems.push_back({codec::display_name(entry.source_uri), "unreadable", f->failure.value_or("no root")});
    } else {
      judge(entry, f->byte_length, *f->content_hash, out);
    }
  }
  std::sort(out.problems.begin(), out.problems.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

Result<FolderReport> verify_release_folder(std::string_view root, const dataset::DatasetProvenanceBundle& bundle,
                                           std::string_view listing_text, const FolderVerifyOptions& options,
                                           FileThreads threads) {
  auto listing = json::from_json<FileListing>("read file listing", listing_text);
  if (!listing) return fail(std::move(listing.error()));
  FolderReport report;
  report.subject = listing->dataset_id + " " + listing->dataset_version;
  report.files_listed = listing->source_files.size();

  // The release, once: the listing's delivery proof against the trusted root.
  VerificationState trust = VerificationState::NotEvaluated;
  auto root_of_trust = trusted_root(bundle, listing->dataset_id, options, trust, report.reasons);
  auto delivery = listing_delivery_package(bundle, listing_text, kContext);
  if (delivery) {
    auto checked = delivery::verify_delivery_proof_package_with_report(*delivery, bytes_of(listing_text),
                                                                       root_of_trust);
    auto& r = checked.report;
    r.trust_state = trust;
    report.states = {{"package_state", r.package_state},
                     {"signature_state", r.signature_state},
                     {"trust_state", r.trust_state},
                     {"binding_state", r.binding_state},
                     {"reproducibility_state", r.reproducibility_state},
                     {"lineage_state", r.lineage_state},
                     {"listing_state", r.content_state},
                     {"checkpoint_state", r.checkpoint_state},
                     {"storage_state", r.storage_state}};
    report.reasons.insert(report.reasons.end(), r.reasons.begin(), r.reasons.end());
  } else {
    report.states = {{"trust_state", trust}, {"listing_state", VerificationState::Failed},
                     {"checkpoint_state", VerificationState::NotEvaluated}};
    report.reasons.push_back(delivery.error().messages().front());
  }

  // The listed files: unsafe paths and repeated ones are findings, never opened.
  std::vector<FileCheck> findings;
  std::unordered_set<std::string> listed;
  for (const auto& entry : listing->source_files) {
    const bool first = listed.insert(entry.source_uri).second;
    if (!selected(options.only, entry.source_uri)) continue;
    if (auto unsafe = unsafe_listed_path(entry.source_uri))
      findings.push_back({codec::display_name(entry.source_uri), "unsafe_path",
                          "the listed path " + *unsafe + "; it was not opened"});
    else if (!first)
      findings.push_back({codec::display_name(entry.source_uri), "unsafe_path", "the path is listed twice"});
  }
  auto entries = entries_to_check(listing_text, options.only);
  if (!entries) return fail(std::move(entries.error()));
  report.files_checked = entries->size() + findings.size();
  FileChecks checks;
  if (options.checked) {
    checks = *options.checked;
  } else {
    auto made = check_files_beneath(root, *entries, threads);
    if (!made) return fail(std::move(made.error()));
    checks = std::move(*made);
  }
  report.files_passed = checks.passed;
  findings.insert(findings.end(), checks.problems.begin(), checks.problems.end());

  // What the listing does not name.
  std::vector<FileCheck> extras;
  if (options.present) {
    for (const auto& path : *options.present) {
      if (listed.contains(path) || !selected(options.only, path)) continue;
      bool excluded = false;
      for (const auto& folder : options.exclude) excluded = excluded || path == folder || path.starts_with(folder + "/");
      if (!excluded) extras.push_back({codec::display_name(path), "extra", "not in the listing"});
    }
  } else {
    auto found = find_extras(root, listed, options.only, options.exclude);
    if (!found) return fail(std::move(found.error()));
    extras = std::move(*found);
  }
  const bool extras_fail = !extras.empty() && !options.allow_extra.value_or(false);
  const bool files_fail = !findings.empty() || extras_fail;
  findings.insert(findings.end(), extras.begin(), extras.end());
  std::stable_sort(findings.begin(), findings.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  report.files = std::move(findings);
  report.states.push_back({"files_state", files_fail ? VerificationState::Failed : VerificationState::Passed});

  bool failed = false, anchored = false;
  for (const auto& row : report.states) {
    failed = failed || row.state == VerificationState::Failed;
    if (row.name == "checkpoint_state") anchored = row.state == VerificationState::Passed;
  }
  report.verified = !failed && anchored;
  return report;
}

}  // namespace kestrum::release
