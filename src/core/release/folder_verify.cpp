/*
 * Verifies a delivered release in two steps: first that the listing belongs to a checkpoint the
 * caller has reason to trust, then that the folder holds what the listing says. check_release does
 * the first and yields state rows and reasons. verify_release_folder stops there if it fails,
 * since hashes from an unproven listing would prove nothing about the files. Otherwise it gathers
 * findings from the listing itself, the file hashes, the credentials and the unlisted paths, and
 * derives the remaining states from them. Hashes, credentials and folder contents obtained
 * elsewhere can be supplied through the options.
 */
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


}  // namespace

Result<ReleaseCheck> check_release(const dataset::DatasetProvenanceBundle& bundle, std::string_view listing_text,
                                   const FileListing& head, const FolderVerifyOptions& options) {
  return check_release(bundle, digest_listing(listing_text), head, options);
}

Result<ReleaseCheck> check_release(const dataset::DatasetProvenanceBundle& bundle, const ListingDigest& listing,
                                   const FileListing& head, const FolderVerifyOptions& options) {
  // One of the two is enough. With neither, the bundle could only be compared with itself, so this
  // is refused as a bad request instead of reported as a failed state.
  if (!options.trusted_root && !options.trusted_key)
    return fail(KestrumError::validation(kContext, "say what you trust: the release's log root or the publisher's "
                                                   "key; without either nothing is verified"));
  std::optional<Hash32> given_root;
  if (options.trusted_root) {
    // Parsed before anything is checked, so a mistyped root is an input error and is not mistaken
    // for a release that fails.
    auto parsed = codec::parse_hash32_hex(*options.trusted_root);
    if (!parsed) return fail(KestrumError::validation(kContext, "the trusted log root is not 64 hex digits"));
    given_root = *parsed;
  }
  // The line and version a pinned key is asked about are the listing's, which the
  // checkpoint commits to (the delivery check below decides whether it does).
  ReleaseCheck check;
  check.subject = head.dataset_id + " " + head.dataset_version;
  // check.reasons is passed in to be added to, so what is said about trust comes before the
  // reasons of the delivery check.
  Trusted trusted = resolve_trust(bundle.checkpoint_manifest, head.dataset_id, head.dataset_version, given_root,
                                  options.trusted_key, options.handovers, check.reasons);
  check.trust = std::move(trusted.basis);
  auto delivery = listing_delivery_package(bundle, listing, kContext);
  if (delivery) {
    // The package is checked against the root and size digested from the listing at hand, which
    // ties the proof to these very bytes, and against the log root that resolve_trust settled on.
    auto checked = delivery::verify_delivery_proof_package_with_report(
        *delivery, content::ContentDigest{listing.root, listing.size}, trusted.root);
    auto& r = checked.report;
    r.trust_state = trusted.trust;
    check.states = delivery_rows(r, "listing_state");
    check.reasons.insert(check.reasons.end(), r.reasons.begin(), r.reasons.end());
  } else {
    // Without a package there is no proof to check, so the checkpoint counts as not evaluated
    // while the listing fails. The rows keep their names, so later code finds listing_state either
    // way.
    check.states = {area("trust_state", trusted.trust),
                    area("listing_state", VerificationState::Failed),
                    area("checkpoint_state", VerificationState::NotEvaluated)};
    check.reasons.push_back(delivery.error().messages().front());
  }
  // A checkpoint that names the listing's line must name the listing's own.
  if (auto named = committed_line(bundle.checkpoint_manifest);
      named && (named->dataset_id != head.dataset_id || named->dataset_version != head.dataset_version)) {
    // Changes the existing row, so a pass from the proof above does not survive. For example, a
    // checkpoint that names version 2 beside a listing of version 1 ends with listing_state
    // Failed.
    for (auto& row : check.states)
      if (row.name == "listing_state") row.state = VerificationState::Failed;
    check.reasons.push_back("the checkpoint names the release " + codec::display_name(named->dataset_id) + " " +
                            codec::display_name(named->dataset_version) + ", but the listing is of " +
                            codec::display_name(head.dataset_id) + " " + codec::display_name(head.dataset_version));
  }
  check.verified = verifies(check.states, {"checkpoint_state", "listing_state"});
  return check;
}

// Leaves out unsafe paths and repeats without reporting them; verify_release_folder walks the same
// listing and turns these into findings. The two must go on using the same tests, or an entry
// would be counted twice or not at all.
Result<std::vector<ListingEntry>> entries_to_check(const FileListing& listing,
                                                   const std::vector<std::string>& only) {
  const auto& files = listing.source_files;
  if (auto pattern = unmatched_pattern(only, files.size(),
                                       [&](size_t i) -> std::string_view { return files[i].source_uri; }))
    return fail(nothing_selected(*pattern));
  std::vector<ListingEntry> entries;
  // Views into the listing's own strings, which stay in place for the whole loop.
  std::unordered_set<std::string_view> seen;
  for (const auto& entry : files) {
    if (!selected(only, entry.source_uri) || unsafe_listed_path(entry.source_uri)) continue;
    // The first entry of a repeated path is the one that is checked, even if a later one lists
    // another hash.
    if (!seen.insert(entry.source_uri).second) continue;
    entries.push_back(entry);
  }
  return entries;
}

Result<std::vector<ListingEntry>> entries_to_check(std::string_view listing_text,
                                                   const std::vector<std::string>& only) {
  auto listing = json::from_json<FileListing>("read file listing", listing_text);
  if (!listing) return fail(std::move(listing.error()));
  return entries_to_check(*listing, only);
}

// Makes the findings of check_files_beneath from results supplied by the caller, opening nothing.
// It goes by the entries, so a found file that no entry names is ignored.
FileChecks check_found_files(const std::vector<ListingEntry>& entries, const std::vector<FoundFile>& found) {
  std::unordered_map<std::string_view, const FoundFile*> by_path;
  // emplace keeps the first result for a path and ignores later ones. The keys and pointers refer
  // into `found`.
  for (const auto& f : found) by_path.emplace(f.source_uri, &f);
  FileChecks out;
  for (const auto& entry : entries) {
    auto it = by_path.find(entry.source_uri);
    const FoundFile* f = it == by_path.end() ? nullptr : it->second;
    if (!f || (f->failure && *f->failure == "missing")) {
      out.problems.push_back({codec::display_name(entry.source_uri), "missing", "not in the folder"});
    } else if (f->failure || !f->content_hash) {
      // A result with neither a failure nor a root is unreadable too, so a file without a hash
      // cannot pass.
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
  auto release = check_release(bundle, listing_text, *listing, options);
  if (!release) return fail(std::move(release.error()));
  // A selection that selects nothing is refused before anything is checked.
  auto entries = entries_to_check(*listing, options.only);
  if (!entries) return fail(std::move(entries.error()));
  // Asking for credentials where no selected entry has them is refused before a file is opened.
  if (options.credentials && !any_credentials(*entries))
    return fail(KestrumError::validation(kContext, std::string(kNoCredentials)));
  FolderReport report;
  report.subject = std::move(release->subject);
  report.states = std::move(release->states);
  report.reasons = std::move(release->reasons);
  report.trust = std::move(release->trust);
  report.files_listed = listing->source_files.size();
  if (!release->verified) {
    // The row is added even though no file was compared, so the report shows that the files were
    // left unchecked and does not just omit them.
    report.states.push_back(area("files_state", VerificationState::NotEvaluated, std::string(kNotComparedNote)));
    if (options.credentials)
      report.states.push_back(
          area("credentials_state", VerificationState::NotEvaluated, std::string(kNotComparedNote)));
    explain_not_evaluated(report.states);
    return report;
  }

  // The listed files: unsafe paths and repeated ones are findings, never opened.
  std::vector<FileCheck> findings;
  // Holds each listed path, the unselected and unsafe ones included, so the insert has to come
  // before the `continue` below. The search for extras needs them all: a folder with a listed file
  // in it must not be passed over as a release folder.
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
  // Has to be counted before the hashing results join the findings, or changed files would count
  // twice. With six selected entries, one unsafe and one a repeat, it is 4 entries + 2 findings =
  // 6.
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
  // The credentials of the files that were read: a file that holds other bytes keeps its
  // finding and gets what the SDK says of its manifest too (its data hash no longer
  // matches); one that is missing or could not be read has nothing more to say.
  std::optional<StateRow> credentials_row;
  if (options.credentials) {
    // Keyed by display name, because that is the form in which findings hold their paths; the
    // lookup below converts the entry's path in the same way.
    std::unordered_set<std::string> failed;
    for (const auto& f : findings)
      if (f.state != "changed") failed.insert(f.path);
    std::unordered_map<std::string_view, const CredentialsFound*> found;
    for (const auto& c : *options.credentials) found.emplace(c.source_uri, &c);
    size_t judged = 0, refused = 0;  // files whose credentials were judged, and those that failed
    for (const auto& entry : *entries) {
      if (failed.contains(codec::display_name(entry.source_uri))) continue;
      // An entry with no result is still judged, with a null pointer, and is not skipped.
      auto it = found.find(entry.source_uri);
      ++judged;
      if (auto problem = judge_credentials(entry, it == found.end() ? nullptr : it->second)) {
        findings.push_back(std::move(*problem));
        ++refused;
      }
    }
    // With nothing judged, a pass would be an empty claim, so the state is not evaluated. If one
    // of 4 entries is missing, 3 are judged, and a single refusal among them makes the state
    // Failed.
    credentials_row = judged == 0 ? area("credentials_state", VerificationState::NotEvaluated,
                                         std::string(kCredentialsNotJudgedNote))
                                  : area("credentials_state",
                                         refused ? VerificationState::Failed : VerificationState::Passed);
  }

  // What the listing does not name (release folders passed over).
  Extras extras;
  if (options.present) {
    // `listed` and the same selection go to both branches, so an extra is defined alike for a
    // local folder and for names supplied by the caller.
    extras = extras_among(*options.present, listed, options.only, options.exclude);
  } else {
    auto found = find_extras(root, listed, options.only, options.exclude);
    if (!found) return fail(std::move(found.error()));
    extras = std::move(*found);
  }
  // Leaving allow_extra unset counts as not allowing extras. Allowed ones are still reported
  // below, without failing the files.
  const bool extras_fail = !extras.extra.empty() && !options.allow_extra.value_or(false);
  // Must be worked out before the extras join the findings: the test counts any state but
  // "credentials", so even allowed extras would fail it. Credentials findings have a row of their
  // own and leave files_state alone.
  const bool files_fail =
      std::any_of(findings.begin(), findings.end(), [](const FileCheck& f) { return f.state != "credentials"; }) ||
      extras_fail;
  findings.insert(findings.end(), extras.extra.begin(), extras.extra.end());
  // Stable, so two findings on one path keep the order in which they were added: "changed" comes
  // before what its credentials gave.
  std::stable_sort(findings.begin(), findings.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  report.files = std::move(findings);
  report.passed_over = std::move(extras.passed_over);
  report.states.push_back(area("files_state", files_fail ? VerificationState::Failed : VerificationState::Passed));
  if (credentials_row) report.states.push_back(std::move(*credentials_row));
  // Runs after the last row has been added, so that it is given the full set.
  explain_not_evaluated(report.states);
  // The row was moved from above, but the optional still holds a value, so this test still tells
  // whether credentials were asked for. Only then is credentials_state required for the release to
  // be verified.
  report.verified = credentials_row
                        ? verifies(report.states, {"checkpoint_state", "listing_state", "files_state", "credentials_state"})
                        : verifies(report.states, {"checkpoint_state", "listing_state", "files_state"});
  return report;
}

}  // namespace kestrum::release
