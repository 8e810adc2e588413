/*
 * Writes and checks the signed in-toto statement that names a release's files as subjects with
 * their digests. release_statement_line holds the listing and the key against the bundle, makes a
 * subject of each listed file, and returns the signed envelope as one line of JSON.
 * verify_statement_folder goes the other way: it finds the one line signed by a key that may have
 * signed, reads its subjects, and decides whether that key was the right one at the release's
 * time. Only when both the key and the statement pass are files hashed and compared, and the
 * folder searched for files the statement does not name.
 */
#include "release/statement.hpp"

#include <algorithm>
#include <unordered_set>

#include "codec/debug_text.hpp"
#include "codec/hex.hpp"
#include "crypto/blake3.hpp"
#include "envelope/attestation.hpp"
#include "release/folder_check.hpp"
#include "statement/dsse.hpp"

namespace kestrum::release {

namespace {

using verification::VerificationState;

constexpr std::string_view kWriteContext = "write release statement";

// Returns the bare error, which converts to the Result of whichever function refuses.
std::unexpected<KestrumError> refuse(std::string message) {
  return fail(KestrumError::validation(kWriteContext, std::move(message)));
}

// A statement that verified: its bytes, the key that signed them, and the line it is on.
struct SignedStatement {
  statement::VerifiedPayload payload;
  size_t line = 0;
};

// The lines of an in-toto bundle signed by one of `keys` and carrying a kestrum release
// statement; why the others were passed over goes to `passed_over`. Attestations of other
// predicate types (provenance, SBOMs) signed by the same keys share bundles with it, as
// the in-toto bundle convention has it: they are passed over, not counted.
std::vector<SignedStatement> signed_statements(std::string_view bundle_text, std::span<const std::string> keys,
                                               std::vector<std::string>& passed_over) {
  // A line ends up in the result, in `passed_over`, or, when blank, in neither. A problem with one
  // line does not stop the search.
  std::vector<SignedStatement> out;
  size_t number = 0;
  while (!bundle_text.empty()) {
    const size_t end = bundle_text.find('\n');
    // The last line may lack its newline: `end` is then npos, substr takes the rest, and the next
    // statement empties the text so that the loop ends.
    std::string_view line = bundle_text.substr(0, end);
    bundle_text.remove_prefix(end == std::string_view::npos ? bundle_text.size() : end + 1);
    ++number;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    const std::string where = "line " + std::to_string(number) + ": ";
    auto envelope = json::parse<statement::DsseEnvelope>(line);
    if (!envelope) {
      passed_over.push_back(where + "not a DSSE envelope (" + envelope.error() + ")");
      continue;
    }
    if (envelope->payloadType != statement::kInTotoPayloadType) {
      passed_over.push_back(where + "a payload of type " + codec::display_name(envelope->payloadType) +
                            ", not an in-toto statement");
      continue;
    }
    // The signature is checked before the body is parsed, and what is parsed next is the body this
    // returns.
    auto verified = statement::verify_envelope(*envelope, keys);
    if (!verified) {
      passed_over.push_back(where + verified.error().messages().front());
      continue;
    }
    auto frame = json::parse<statement::StatementFrame>(verified->body);
    // A body that cannot be read as a statement is kept, not passed over: it was signed by one of
    // the keys, so the caller reports it as a failed statement.
    if (frame && frame->predicateType != kReleasePredicateType) {
      passed_over.push_back(where + "a statement of " + codec::display_name(frame->predicateType) +
                            ", not of a kestrum release");
      continue;
    }
    out.push_back({std::move(*verified), number});
  }
  return out;
}

// A subject of a statement as a file to check.
struct Subject {
  std::string path;
  // At least one of the two digests is present, as subjects_of drops a subject with neither.
  std::optional<std::string> blake3;
  std::optional<std::string> sha256;
};

// The subjects of a statement that verified; whatever makes it unusable goes to `reasons`.
std::vector<Subject> subjects_of(const statement::StatementFrame& frame, std::vector<std::string>& reasons) {
  // Goes on after a problem, so that one run reports them all. The list may therefore lack
  // subjects, but a single added reason makes the caller fail the statement before it opens a
  // file.
  std::vector<Subject> out;
  if (frame._type != statement::kStatementType)
    reasons.push_back("the statement's _type is " + codec::display_name(frame._type) + ", not " +
                      std::string(statement::kStatementType));
  if (frame.subject.empty()) reasons.push_back("the statement has no subject");
  for (size_t i = 0; i < frame.subject.size(); ++i) {
    const auto& s = frame.subject[i];
    // Counted from 1 for the reader: index 0 is "subject 1".
    const std::string which = "subject " + std::to_string(i + 1);
    if (!s.name || s.name->empty()) {
      reasons.push_back(which + " has no name: no file of the folder can be checked against it");
      continue;
    }
    const std::string named = which + " (" + codec::display_name(*s.name) + ")";
    // A missing digest set is treated as an empty one, and both are refused below.
    const statement::DigestSet digest = s.digest.value_or(statement::DigestSet{});
    if (!digest.blake3 && !digest.sha256) {
      reasons.push_back(named + " has no blake3 or sha256 digest");
      continue;
    }
    bool usable = true;
    // Digests are later compared as text with the lower-case output of hex_encode, so an
    // upper-case one could never match. Both are checked, even where only one would be compared.
    for (const auto* value : {&digest.blake3, &digest.sha256})
      if (*value && !codec::is_lower_hex(**value, 64)) usable = false;
    if (!usable) {
      reasons.push_back(named + " has a digest that is not 64 lower-case hex digits");
      continue;
    }
    out.push_back({*s.name, digest.blake3, digest.sha256});
  }
  return out;
}

std::string digests_text(const std::optional<std::string>& blake3, const std::optional<std::string>& sha256) {
  std::string out;
  if (blake3) out = "blake3 " + *blake3;
  // With both digests the text reads "blake3 X, sha256 Y", with only the second "sha256 Y", and
  // with neither it is empty.
  if (sha256) out += (out.empty() ? "sha256 " : ", sha256 ") + *sha256;
  return out;
}

}  // namespace

// The values are given by position and several are plain strings, so a swapped pair would still
// compile and be signed. The listing goes in by its BLAKE3 root alone, with no SHA-256.
ReleasePredicate release_predicate(const dataset::DatasetProvenanceBundle& bundle, const std::string& listing_root) {
  const auto& publish = bundle.publish_envelope;
  return ReleasePredicate{publish.checkpoint_log_root_hash,
                          publish.checkpoint_manifest_hash,
                          publish.checkpoint_manifest_ref,
                          publish.dataset_id,
                          publish.dataset_version,
                          publish.issued_at,
                          {statement::DigestSet{listing_root, std::nullopt}, std::string(kListingName)},
                          bundle.checkpoint_manifest.prior_checkpoint_ref};
}

Result<std::optional<std::string>> release_statement_line(const dataset::DatasetProvenanceBundle& bundle,
                                                          std::string_view listing_text,
                                                          const std::vector<DigestedEntry>* digested,
                                                          std::string_view signing_key_hex) {
  // Parses the listing for callers that hold only its text. The text is passed on as well, since
  // the root is taken over its bytes and not over the parsed entries.
  auto listing = read_listing(listing_text, kWriteContext);
  if (!listing) return fail(std::move(listing.error()));
  return release_statement_line(bundle, *listing, listing_text, digested, signing_key_hex);
}

Result<std::optional<std::string>> release_statement_line(const dataset::DatasetProvenanceBundle& bundle,
                                                          const FileListing& read, std::string_view listing_text,
                                                          const std::vector<DigestedEntry>* digested,
                                                          std::string_view signing_key_hex) {
  const FileListing* listing = &read;
  const auto& publish = bundle.publish_envelope;
  // The root comes from the text and the subjects come from `read`, so the caller must pass the
  // parsed form of this very text; the two are not compared here.
  const std::string listing_root = codec::hex_encode(crypto::blake3(as_bytes(listing_text)));
  const bool published = std::any_of(publish.published_artifacts.begin(), publish.published_artifacts.end(),
                                     [&](const auto& a) {
                                       // Both the name and the root must match: an artifact of the
                                       // same name with other content does not make this listing
                                       // published.
                                       return a.artifact_id == kListingName && a.content_root_hash == listing_root;
                                     });
  if (!published) return refuse("the listing is not the one the release publishes");
  auto key_id = envelope::key_id_from_signing_key_hex(signing_key_hex);
  if (!key_id) return fail(std::move(key_id.error()));
  if (*key_id != publish.key_id) return refuse("the key is not the one that signed the release");
  // A release without files gives success with no line, which callers must tell from an error. It
  // comes after the checks, so a wrong key or listing is still refused.
  if (listing->source_files.empty()) return std::optional<std::string>();

  const size_t n = listing->source_files.size();
  bool with_sha256 = false;
  if (digested) {
    // Digests are matched to files by position, so the counts must agree before the loop indexes
    // into them.
    if (digested->size() != n) return refuse("the digests given are not those of the listing's files");
    // The first file decides for the whole statement: if it has a SHA-256 and the second has none,
    // the second is refused, and the same the other way round.
    with_sha256 = !digested->empty() && digested->front().sha256.has_value();
  }
  ReleaseStatement statement;
  statement._type = statement::kStatementType;
  statement.predicateType = kReleasePredicateType;
  statement.subject.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const auto& entry = listing->source_files[i];
    // Decoded and encoded again, so the digest is written in the spelling that
    // verify_statement_folder compares with.
    statement::DigestSet digest{codec::hex_encode(*codec::parse_hash32_hex(entry.content_hash)), std::nullopt};
    if (digested) {
      const auto& d = (*digested)[i];
      // Position alone is not relied on: the path and the hash must both agree, or one file's
      // SHA-256 could be signed under another's name.
      if (d.source_uri != entry.source_uri || d.content_hash != entry.content_hash)
        return refuse("the digests given are not those of the listing's files");
      if (d.sha256.has_value() != with_sha256)
        return refuse("the SHA-256 of " + codec::display_name(entry.source_uri) + " is missing: give it for every "
                      "file or for none");
      if (d.sha256) {
        auto sha256 = codec::parse_hash32_hex(*d.sha256);
        if (!sha256) return refuse("the SHA-256 of " + codec::display_name(entry.source_uri) + " is not 64 hex digits");
        digest.sha256 = codec::hex_encode(*sha256);
      }
    }
    statement.subject.push_back({std::move(digest), entry.source_uri});
  }
  statement.predicate = release_predicate(bundle, listing_root);
  auto envelope = statement::sign_envelope(statement::kInTotoPayloadType, json::to_json(statement), signing_key_hex);
  if (!envelope) return fail(std::move(envelope.error()));
  // One envelope to a line, the form that signed_statements splits on.
  return json::to_json(*envelope) + "\n";
}

Result<FolderReport> verify_statement_folder(std::string_view root, std::string_view bundle_text,
                                             const StatementCheckOptions& options, FileThreads threads) {
  FolderReport report;
  report.subject = "in-toto statement";
  report.trust.pinned_key = options.trusted_key;
  // The signature starts as failed because finding no single signed statement is itself a failure;
  // the other two start as not evaluated because they may never be reached.
  VerificationState signature = VerificationState::Failed, trust = VerificationState::NotEvaluated,
                    statement_state = VerificationState::NotEvaluated;
  // Each return that yields a report goes through here. The states are captured by reference, so
  // they must be set before the call; the files' state is passed in.
  auto finish = [&](VerificationState files_state, std::optional<std::string> files_note) {
    std::optional<std::string> trust_note;
    if (trust == VerificationState::NotEvaluated)
      trust_note = "not evaluated: no kestrum release statement in the file is signed by a key you trust";
    report.states = {area("signature_state", signature), area("trust_state", trust, std::move(trust_note)),
                     area("statement_state", statement_state), area("files_state", files_state, std::move(files_note))};
    explain_not_evaluated(report.states);
    report.verified = verifies(report.states, {"signature_state", "trust_state", "statement_state", "files_state"});
    report.trust.text = describe(report.trust);
    return report;
  };
  const std::string not_compared(kNotComparedNote);

  // The keys that may have signed: the pinned one and those its hand-overs name; which of
  // them was the line's at the release's time is decided once the statement is read.
  std::vector<std::string> keys{options.trusted_key};
  // A hand-over that names no next key adds nothing, and a key already in the list is not added
  // twice. These are only candidates: the hand-overs themselves are followed further down.
  for (const auto& h : options.handovers)
    if (h.to_key_id && std::find(keys.begin(), keys.end(), *h.to_key_id) == keys.end()) keys.push_back(*h.to_key_id);
  std::vector<std::string> passed_over;
  auto found = signed_statements(bundle_text, keys, passed_over);
  // With two or more statements none is chosen, since they could name different files. The lines
  // passed over are listed only when nothing was found, where they may explain why.
  if (found.size() != 1) {
    report.reasons.push_back(found.empty() ? "no kestrum release statement in the file is signed by the pinned key"
                                           : std::to_string(found.size()) + " kestrum release statements in the file "
                                             "are signed by the pinned key; give one");
    if (found.empty()) report.reasons.insert(report.reasons.end(), passed_over.begin(), passed_over.end());
    return finish(VerificationState::NotEvaluated, not_compared);
  }
  // Says only that one of the candidate keys signed. Whether that key was entitled to is the trust
  // state's matter.
  signature = VerificationState::Passed;
  const auto& verified = found.front().payload;

  // Read from the bytes that verified, never from the envelope again.
  auto frame = json::parse<statement::StatementFrame>(verified.body);
  // The body is read twice, for two uses: `frame` gives the subjects, whose names and digests may
  // be absent and are then reported one by one, and `ours` gives the predicate.
  auto ours = json::parse<ReleaseStatement>(verified.body);
  if (!frame || !ours) {
    statement_state = VerificationState::Failed;
    report.reasons.push_back("the signed payload is not a kestrum release statement: " +
                             (frame ? ours.error() : frame.error()));
    return finish(VerificationState::NotEvaluated, not_compared);
  }
  const ReleasePredicate& predicate = ours->predicate;
  const size_t reasons_before = report.reasons.size();
  std::vector<Subject> subjects = subjects_of(*frame, report.reasons);
  // subjects_of reports only by adding reasons, so a longer list means a failed statement: 0
  // before and 2 after is Failed.
  statement_state = report.reasons.size() == reasons_before ? VerificationState::Passed : VerificationState::Failed;
  report.subject = predicate.dataset_id + " " + predicate.dataset_version;
  // Counts the subjects as written, including those that subjects_of dropped.
  report.files_listed = frame->subject.size();

  // The key: the pinned one, or one the line's hand-overs reach, at the release's time
  // and version.
  auto periods = follow_handovers(options.trusted_key, predicate.dataset_id, options.handovers);
  if (!periods) {
    // Does not return yet: a pattern that matches no subject is still refused as an error before
    // the report is finished.
    trust = VerificationState::Failed;
    report.reasons.push_back(periods.error().messages().front());
  } else if (auto problem = release_key_problem(*periods, verified.key_id, predicate.issued_at,
                                                predicate.dataset_version)) {
    trust = VerificationState::Failed;
    report.reasons.push_back(*problem);
  } else {
    trust = VerificationState::Passed;
    // The signer and the log root are filled in only once the key has passed, so a report without
    // trust does not present them.
    report.trust.signed_by = verified.key_id;
    report.trust.log_root = predicate.checkpoint_log_root;
    for (const KeyHandover* h : handovers_to(options.handovers, options.trusted_key, verified.key_id))
      report.trust.handovers.push_back({h->from_key_id, h->to_key_id.value_or(""), h->handed_over_at,
                                        h->effective_from});
  }

  // The subjects selected; a pattern that selects none is refused.
  if (auto pattern = unmatched_pattern(options.only, subjects.size(),
                                       [&](size_t i) -> std::string_view { return subjects[i].path; }))
    return fail(KestrumError::validation("verify statement folder", "no subject of the statement matches " +
                                                                        codec::display_name(*pattern)));
  // A statement that is not trusted says nothing of any file.
  if (trust != VerificationState::Passed || statement_state != VerificationState::Passed)
    return finish(VerificationState::NotEvaluated, not_compared);

  // The files: each selected subject's file, hashed once with what its digests need.
  std::vector<FileCheck> findings;
  std::unordered_set<std::string> named;
  std::vector<const Subject*> to_check;
  // One flag serves the whole pass: a single selected subject with only a SHA-256 has it computed
  // for all the files checked.
  bool need_sha256 = options.sha256.value_or(false);
  for (const auto& s : subjects) {
    // Recorded before the selection is applied, so `named` holds unselected subjects too;
    // find_extras is given the set and would otherwise not know that the statement names them.
    const bool first = named.insert(s.path).second;
    if (!selected(options.only, s.path)) continue;
    // A name that is refused becomes a finding without its file being opened. For a repeated name
    // the first is still checked: a, b, a gives two files to check and one finding.
    if (auto unsafe = unsafe_listed_path(s.path)) {
      findings.push_back({codec::display_name(s.path), "unsafe_path", "the subject's name " + *unsafe +
                                                                          "; it was not opened"});
    } else if (!first) {
      findings.push_back({codec::display_name(s.path), "unsafe_path", "the statement names the path twice"});
    } else {
      // Points into `subjects`, which must not change until the checks are done.
      to_check.push_back(&s);
      need_sha256 = need_sha256 || !s.blake3;
    }
  }
  // Each selected subject is in one of the two lists, so the sum is their number; this has to be
  // taken before the results of hashing join the findings.
  report.files_checked = to_check.size() + findings.size();
  const bool check_sha256 = options.sha256.value_or(false);
  auto checks = check_paths_beneath(
      root, to_check.size(), [&](size_t i) -> std::string_view { return to_check[i]->path; }, threads, need_sha256,
      [&](size_t i, const HashedFile& h, FileChecks& out) {
        // BLAKE3 where the subject has it; SHA-256 where it has only that, or when asked.
        const Subject& s = *to_check[i];
        const bool use_blake3 = s.blake3.has_value();
        // A subject with both digests is compared by BLAKE3 alone unless SHA-256 was asked for,
        // and then by both. One with only BLAKE3 is not failed for lacking the other.
        const bool use_sha256 = s.sha256 && (check_sha256 || !use_blake3);
        std::optional<std::string> blake3, sha256;
        if (use_blake3) blake3 = codec::hex_encode(*h.root);
        if (use_sha256 && h.sha256) sha256 = codec::hex_encode(*h.sha256);
        // A SHA-256 that is wanted but was not computed stays absent here and so differs from the
        // subject's: the file is reported, not passed.
        if (blake3 == (use_blake3 ? s.blake3 : std::nullopt) && sha256 == (use_sha256 ? s.sha256 : std::nullopt)) {
          ++out.passed;
          return;
        }
        // Both sides show only the digests that were compared, so a digest left unchecked is not
        // mistaken for a cause.
        out.problems.push_back({codec::display_name(s.path), "changed",
                                "holds " + std::to_string(h.size) + " bytes, " + digests_text(blake3, sha256) +
                                    "; the statement names " +
                                    digests_text(use_blake3 ? s.blake3 : std::nullopt,
                                                 use_sha256 ? s.sha256 : std::nullopt)});
      });
  if (!checks) return fail(std::move(checks.error()));
  report.files_passed = checks->passed;
  findings.insert(findings.end(), checks->problems.begin(), checks->problems.end());

  auto extras = find_extras(root, named, options.only, options.exclude);
  if (!extras) return fail(std::move(extras.error()));
  // Unless extra files are explicitly allowed, one of them is enough to fail the folder.
  const bool extras_fail = !extras->extra.empty() && !options.allow_extra.value_or(false);
  // Decided before the extras join the findings. Afterwards the list would no longer be empty, and
  // extras that are allowed would fail the folder.
  const bool files_fail = !findings.empty() || extras_fail;
  // Extras are listed even when they are allowed, so a report that verifies can still have entries
  // here.
  findings.insert(findings.end(), extras->extra.begin(), extras->extra.end());
  // Stable, so findings with the same displayed path keep their order: names refused first, then
  // changed files, then extras.
  std::stable_sort(findings.begin(), findings.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  report.files = std::move(findings);
  report.passed_over = std::move(extras->passed_over);
  return finish(files_fail ? VerificationState::Failed : VerificationState::Passed, std::nullopt);
}

}  // namespace kestrum::release
