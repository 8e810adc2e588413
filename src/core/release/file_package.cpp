/*
 * Checks a delivered file, or a range of one, against the release its package belongs to, and cuts
 * the compact packages that carry one listing entry each. verify_package picks one of three checks
 * by the package's type; the two for files of a release verify the checkpoint and the listing
 * first, and only then let file_row compare the delivered bytes. States and reasons gather in one
 * PackageReport, whose verdict is set last: input that cannot be read is an error, a mismatch a
 * failed state. For cutting, make or from_file fills a ListingProver's State, finish_make checks
 * how the listing begins, and package or package_of passes an entry's byte range to cut, which
 * proves those bytes against the listing's root.
 */
#include "release/file_package.hpp"

#include <unistd.h>

#include <algorithm>
#include <unordered_map>

#include "bao/outboard.hpp"
#include "bao/range_package.hpp"
#include "bao/tree.hpp"
#include "codec/base64.hpp"
#include "codec/debug_text.hpp"
#include "codec/hex.hpp"
#include "crypto/blake3.hpp"
#include "crypto/sha256.hpp"
#include "files/admission.hpp"
#include "files/output.hpp"
#include "json/peek.hpp"
#include "release/listing.hpp"
#include "release/release_files.hpp"

namespace kestrum::release {

namespace {

using verification::VerificationState;

constexpr std::string_view kBuildContext = "build release file package";
constexpr std::string_view kVerifyContext = "verify release file package";
constexpr std::string_view kArtifactContext = "read delivered file";

// The span borrows the text's bytes without copying them, so the string behind it must outlive
// every use of the span.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Compares root and length with the entry. It has to come before a range proof is relied on: such
// a proof only ties bytes to the descriptor it carries, and this test ties that descriptor to the
// file the release lists.
bool describes(const content::ContentDescriptor& d, const dataset::SourceFileEntry& entry) {
  return d.content_root_hash == entry.content_hash && d.byte_length == entry.byte_length;
}

std::string quoted(std::string_view path) {
  return codec::debug_quoted_str(path);
}

// The state of a measured artifact (or its range) against its listing entry.
VerificationState check_measured(const std::optional<content::RangeProofPackage>& range_proof,
                                 const dataset::SourceFileEntry& entry, const MeasuredArtifact& measured,
                                 std::span<const uint8_t> bytes, std::vector<std::string>& reasons) {
  const std::string shown = codec::display_name(measured.name);
  // With a range proof the measured root and length are not looked at: the bytes handed in beside
  // them are verified against the proof, once the proof is known to be about this entry.
  if (range_proof) {
    if (!describes(range_proof->content_descriptor, entry)) {
      reasons.push_back("the range proof is not for " + quoted(entry.source_uri) + " of the release");
      return VerificationState::Failed;
    }
    if (auto verified = bao::verify_range_proof_package(*range_proof, bytes); !verified) {
      reasons.push_back(shown + ": " + verified.error().display());
      return VerificationState::Failed;
    }
    return VerificationState::Passed;
  }
  // A measurement without a root leaves nothing to compare, so it counts as a failure with a
  // reason, not as an error that would end the whole report.
  if (!measured.content_root) {
    reasons.push_back("no content root was measured for " + shown);
    return VerificationState::Failed;
  }
  if (*measured.content_root == entry.content_hash && measured.byte_length == entry.byte_length)
    return VerificationState::Passed;
  reasons.push_back(shown + " does not match " + entry.source_uri + " of the release: content root " +
                    *measured.content_root + " and " + std::to_string(measured.byte_length) + " bytes, released " +
                    entry.content_hash + " and " + std::to_string(entry.byte_length) + " bytes");
  return VerificationState::Failed;
}

// The state of the delivered file (or range) against its listing entry; a file that
// cannot be read is an error, a mismatch a failed state with its reason.
Result<VerificationState> check_file(const std::optional<content::RangeProofPackage>& range_proof,
                                     const dataset::SourceFileEntry& entry, const Delivered& delivered,
                                     FileThreads threads, std::vector<std::string>& reasons) {
  // A measurement takes precedence over a path: when both are given, the file at the path is not
  // opened here.
  if (delivered.measured) return check_measured(range_proof, entry, *delivered.measured, delivered.bytes, reasons);
  // Neither a measurement nor a path is a failed check, so the caller still gets a report with the
  // checkpoint and listing rows in it.
  if (!delivered.path) {
    reasons.push_back("no delivered file was given to check against " + quoted(entry.source_uri));
    return VerificationState::Failed;
  }
  const std::string_view artifact_path = *delivered.path;
  const std::string shown = codec::display_name(artifact_path);
  auto artifact = admit_file(artifact_path, kArtifactContext);
  if (!artifact) return fail(std::move(artifact.error()).about(shown));
  if (range_proof) {
    const content::RangeProofPackage& proof = *range_proof;
    if (!describes(proof.content_descriptor, entry)) {
      reasons.push_back("the range proof is not for " + quoted(entry.source_uri) + " of the release");
      return VerificationState::Failed;
    }
    // The range's length is known before anything is read: a file of another length (a
    // device that never ends, a huge file) is judged without reading it.
    uint64_t expected = 0;
    // Only a single range that is not empty gives a length: start 1024 and end 3072 expect 2048
    // bytes. With no range, several ranges, or an end not past its start, expected stays 0 and a
    // file holding any bytes is refused just below.
    if (proof.verified_ranges.size() == 1 && proof.verified_ranges[0].end > proof.verified_ranges[0].start)
      expected = proof.verified_ranges[0].end - proof.verified_ranges[0].start;
    if (artifact->size != expected) {
      reasons.push_back(shown + " holds " + std::to_string(artifact->size) + " bytes; the range proof is of " +
                        std::to_string(expected));
      return VerificationState::Failed;
    }
    // The size test above only spares a useless read; the proof judges the bytes that this read
    // returns.
    auto bytes = read_validated_file_bytes(artifact_path, kArtifactContext);
    if (!bytes) return fail(std::move(bytes.error()).about(shown));
    if (auto verified = bao::verify_range_proof_package(proof, *bytes); !verified) {
      reasons.push_back(verified.error().display());
      return VerificationState::Failed;
    }
    return VerificationState::Passed;
  }
  // A whole file is hashed through the descriptor opened above and never held here as one buffer,
  // unlike a range, whose bytes the proof check needs in memory.
  auto root = hash_file_root(*artifact, threads, kArtifactContext);
  if (!root) return fail(std::move(root.error()).about(shown));
  const std::string root_hex = codec::hex_encode(*root);
  // The entry keeps its root as hex text, so the computed root is encoded before it is compared.
  // The length must agree as well.
  if (root_hex == entry.content_hash && artifact->size == entry.byte_length) return VerificationState::Passed;
  reasons.push_back(shown + " does not match " + entry.source_uri + " of the release: content root " + root_hex +
                    " and " + std::to_string(artifact->size) + " bytes, released " + entry.content_hash + " and " +
                    std::to_string(entry.byte_length) + " bytes");
  return VerificationState::Failed;
}

// The file's row: checked only once the release verified, since a listing that is not
// trusted says nothing of any file.
template <class Check>
Result<void> file_row(PackageReport& report, Check&& check) {
  // The check is passed as a callable so that it runs only past this test. Otherwise the delivered
  // file is not opened, and the entry that the callable would have set in its caller stays empty,
  // which credentials_row relies on.
  if (!verifies(report.states, {"checkpoint_state", "listing_state"})) {
    report.states.push_back(area("file_state", VerificationState::NotEvaluated, std::string(kNotComparedNote)));
    return {};
  }
  auto state = check();
  // An error adds no file_state row; both callers return the error and drop the half-built report.
  if (!state) return fail(std::move(state.error()));
  report.states.push_back(area("file_state", *state));
  return {};
}

// The verdict is read from the rows present at this moment, so every row named in `required` must
// have been added before this call. It is the last step of each check.
void decide(PackageReport& report, std::initializer_list<std::string_view> required) {
  explain_not_evaluated(report.states);
  report.verified = verifies(report.states, required);
}

// The file's Content Credentials, when asked: judged against the entry of a release
// that verified (the entry names the manifest); a file of other bytes keeps its failure
// and gets what the SDK says of its manifest too.
void credentials_row(PackageReport& report, const std::optional<ListingEntry>& entry,
                     const CredentialsFound* credentials) {
  // Null means the credentials were not asked for. No row is added then, and decide_file does not
  // require one.
  if (!credentials) return;
  // An entry is missing for one of two reasons: file_row never ran its check, or it ran and found
  // no usable entry. Testing the same two rows again tells which, so that the note gives the right
  // reason.
  if (!entry) {
    const bool compared = verifies(report.states, {"checkpoint_state", "listing_state"});
    report.states.push_back(area("credentials_state", VerificationState::NotEvaluated,
                                 compared ? "not checked: the package holds no entry of the file, so no manifest"
                                          : std::string(kNotComparedNote)));
    return;
  }
  // Reached even when file_state failed, because the checks set the entry before they compare the
  // file's bytes. A mismatch of bytes and a problem with the manifest can therefore both appear in
  // one report.
  auto problem = judge_credentials(*entry, credentials);
  if (problem) report.reasons.push_back(problem->path + ": " + problem->detail);
  report.states.push_back(area("credentials_state", problem ? VerificationState::Failed : VerificationState::Passed));
}

// A range's bytes are not the file a manifest binds.
Result<void> credentials_of_range(const std::optional<content::RangeProofPackage>& range,
                                  const CredentialsFound* credentials) {
  // Both checks of a release file call this right after parsing, so the combination is refused
  // before any proof is verified or any file opened.
  if (credentials && range)
    return fail(KestrumError::validation("verify delivered package",
                                         "a range of a file is not what its C2PA manifest binds: check the "
                                         "Content Credentials of the whole file"));
  return {};
}

// What a file's check requires to pass: its release, the file, and its credentials when
// they were asked for.
void decide_file(PackageReport& report, const CredentialsFound* credentials) {
  // The longer list makes the credentials count: without credentials_state in it, a failed row
  // would be shown but would not change the verdict.
  if (credentials)
    decide(report, {"checkpoint_state", "listing_state", "file_state", "credentials_state"});
  else
    decide(report, {"checkpoint_state", "listing_state", "file_state"});
}

// Checks a package that carries the whole file listing. The listing's text is verified against the
// checkpoint first, then the entry is looked up in it by path, and last the delivered file is
// compared with that entry.
Result<PackageReport> verify_release_file(std::string_view text, const Delivered& delivered,
                                          const std::optional<Hash32>& trusted_root, FileThreads threads,
                                          const CredentialsFound* credentials) {
  auto package = json::from_json<ReleaseFilePackage>(kVerifyContext, text);
  if (!package) return fail(std::move(package.error()));
  if (auto ok = credentials_of_range(package->range_proof, credentials); !ok) return fail(std::move(ok.error()));
  PackageReport report{std::string(kFilePackageType), package->source_uri, "", {}, {}, {}, false};
  // The content proved here is the listing, not the delivered file, which is why the content state
  // is shown as listing_state in the rows below.
  auto checked_listing = delivery::verify_delivery_proof_package_with_report(
      package->delivery_proof_package, bytes_of(package->file_listing), trusted_root);
  // The rows are built before the reasons are moved out of the same report on the next line.
  report.states = delivery_rows(checked_listing.report, "listing_state");
  report.reasons = std::move(checked_listing.report.reasons);
  // Only the basis of trust is taken from resolve_trust here. The states come from the delivery
  // check above, so the reasons it collects are dropped.
  std::vector<std::string> ignored;
  // A listing that cannot be parsed does not end the check here. The error is kept until file_row
  // asks for the entry and turns it into a failed state, while the release and the trust basis
  // stay empty.
  auto listing = read_listing(package->file_listing, "read file listing");
  if (listing) {
    // The whole listing is here: its line is what the checkpoint commits to.
    report.release = listing->dataset_id + " " + listing->dataset_version;
    report.trust = resolve_trust(package->delivery_proof_package.checkpoint_manifest, listing->dataset_id,
                                 listing->dataset_version, trusted_root, std::nullopt, {}, ignored)
                       .basis;
  }
  std::optional<ListingEntry> entry;
  auto filed = file_row(report, [&]() -> Result<VerificationState> {
    // The pointer leads into `listing`, so it is good only while that lives; the entry is copied
    // out below for use after the callable returns.
    const ListingEntry* listed = listing ? find_entry(*listing, package->source_uri) : nullptr;
    if (!listing) {
      report.reasons.push_back("the file listing cannot be read: " + listing.error().display());
      return VerificationState::Failed;
    }
    if (!listed) {
      report.reasons.push_back("the file listing holds no entry for " + quoted(package->source_uri));
      return VerificationState::Failed;
    }
    // Set before the file is compared, so that credentials_row has the entry even if the bytes do
    // not match.
    entry = *listed;
    return check_file(package->range_proof, *entry, delivered, threads, report.reasons);
  });
  if (!filed) return fail(std::move(filed.error()));
  credentials_row(report, entry, credentials);
  decide_file(report, credentials);
  return report;
}

// The entry a listing range holds: exactly one entry in the form the core writes it. In
// a listing, bytes of that form can only be an entry: it is the only object whose first
// key is "source_uri", and inside a text every quote is escaped, so no value can hold
// them.
std::expected<ListingEntry, std::string> entry_of_range(std::string_view range) {
  // Parsing alone would accept other spellings of the same entry. Writing it again and comparing
  // the bytes refuses added spaces, another order of fields, or anything else the core would not
  // have written.
  auto entry = json::parse<ListingEntry>(range);
  if (!entry || json::to_json(*entry) != range) return std::unexpected("the listing range is not one entry of the listing");
  return *entry;
}

// The line and version a compact package's listing head proves, or why it proves none.
std::expected<ListingLine, std::string> proven_line(const CompactFilePackage& package,
                                                   const content::ContentDescriptor& listing) {
  // Both optional fields are dereferenced without a test, so the caller must have made sure that
  // the head and its proof are present.
  auto proof = codec::base64_decode(*package.listing_head_proof_base64);
  if (!proof) return std::unexpected("listing_head_proof_base64: " + proof.error());
  const std::string& head = *package.listing_head;
  // Rebuilds a range package around the carried proof, with the range fixed by this code: a head
  // of 90 bytes must be proved as bytes 0 to 90 of the listing. A proof of the same text at
  // another offset does not pass.
  content::RangeProofPackage range{"1.0.0", listing.artifact_id, listing, std::string(bao::kBaoOutboardProofType),
                                   std::move(*proof), {{0, head.size()}}};
  if (auto checked = bao::verify_range_proof_package(range, bytes_of(head)); !checked)
    return std::unexpected("the listing's head does not match the listing: " + checked.error().display());
  // The head must be exactly the start of a listing as the core writes it.
  auto read = json::parse<FileListing>(head + "]}");
  // The head stops right after the bracket that opens source_files, so adding "]}" must give a
  // listing without files. A head that runs on into an entry either fails to parse or gives a list
  // that is not empty, and one cut earlier does not parse.
  if (!read || !read->source_files.empty() || json::to_json(*read) != head + "]}")
    return std::unexpected("the listing's head is not the start of a file listing");
  return ListingLine{std::move(read->dataset_id), std::move(read->dataset_version)};
}

// Checks a package that carries a single entry of the listing with a proof of its bytes. The order
// matters: the release line is settled first, since trust through key hand-overs depends on it,
// then trust, then the entry's bytes, and the delivered file last.
Result<PackageReport> verify_compact_file(std::string_view text, const Delivered& delivered,
                                          std::optional<Hash32> trusted_root,
                                          std::optional<std::string_view> trusted_key, FileThreads threads,
                                          const CredentialsFound* credentials) {
  auto package = json::from_json<CompactFilePackage>(kVerifyContext, text);
  if (!package) return fail(std::move(package.error()));
  if (auto ok = credentials_of_range(package->range_proof, credentials); !ok) return fail(std::move(ok.error()));
  // The compact form carries the proof as base64, as cut writes it. Text that does not decode is
  // an error of the package's form, not a failed state.
  auto proof_bytes = codec::base64_decode(package->delivery_proof_package.content_proof_base64);
  if (!proof_bytes)
    return fail(KestrumError::serialization(kVerifyContext, "content_proof_base64: " + proof_bytes.error()));
  // Copies just the base part of the compact package, the type the verifier takes, and gives the
  // copy the decoded proof bytes.
  delivery::DeliveryProofPackage delivery = package->delivery_proof_package;
  delivery.content_proof_bytes = std::move(*proof_bytes);
  PackageReport report{std::string(kCompactFilePackageType), package->source_uri, "", {}, {}, {}, false};

  // The line the package belongs to: the one its signed checkpoint names, or (for a
  // release whose checkpoint names none) its listing's own head, proved; never the labels
  // beside them. A package that proves no line gets no hand-over of any line followed.
  // Whatever a package says of its line must be proved and agree: a head it carries is
  // checked even where the checkpoint names the line.
  std::vector<std::string> line_reasons;
  // `proven` is a candidate that may still be contradicted; `line` is set only when the
  // checkpoint, the head and the package's labels raise no objection. Everything after this block
  // reads `line` alone.
  std::optional<ListingLine> line;
  std::optional<ListingLine> proven = committed_line(delivery.checkpoint_manifest);
  if (package->listing_head && package->listing_head_proof_base64) {
    auto from_head = proven_line(*package, delivery.content_descriptor);
    if (!from_head)
      line_reasons.push_back(from_head.error());
    else if (proven && (proven->dataset_id != from_head->dataset_id ||
                        proven->dataset_version != from_head->dataset_version))
      line_reasons.push_back("the package's listing head names another release than its checkpoint");
    else
      proven = std::move(*from_head);
  } else if (package->listing_head || package->listing_head_proof_base64) {
    // One half without the other proves nothing, and passing over it would accept a package whose
    // claim was never checked.
    line_reasons.push_back("the package carries a listing head without its proof, or a proof without the head");
  }
  // The labels are compared last and can only cause a refusal: if the checkpoint names version 2
  // and the label says 3, a reason is recorded and `line` stays empty.
  if (proven && line_reasons.empty()) {
    if (proven->dataset_id != package->dataset_id || proven->dataset_version != package->dataset_version)
      line_reasons.push_back("the package calls its release " + codec::display_name(package->dataset_id) + " " +
                             codec::display_name(package->dataset_version) + ", but its checkpoint commits to " +
                             codec::display_name(proven->dataset_id) + " " +
                             codec::display_name(proven->dataset_version));
    else
      line = std::move(*proven);
  }
  if (line) report.release = line->dataset_id + " " + line->dataset_version;

  std::vector<std::string> trust_reasons;
  const std::vector<KeyHandover> none;
  // Without a proven line, resolve_trust gets empty names and an empty list of hand-overs, so a
  // hand-over in the package cannot help a key to vouch for a release of unknown line.
  Trusted trusted = resolve_trust(delivery.checkpoint_manifest, line ? line->dataset_id : "",
                                  line ? line->dataset_version : "", trusted_root, trusted_key,
                                  line ? package->key_handovers : none, trust_reasons);
  // No line and no reason recorded means that the checkpoint names none and the package carries
  // neither head nor head proof. The hint is added only if hand-overs were present and trust
  // failed, where they might have mattered.
  if (trusted_key && !line && line_reasons.empty() && !package->key_handovers.empty() &&
      trusted.trust != VerificationState::Passed)
    trust_reasons.push_back("this package was cut by an earlier kestrum and does not prove which release line it "
                            "belongs to, so its hand-overs cannot be followed: cut it again with kestrum deliver, or "
                            "check it against the release's log root");
  report.trust = std::move(trusted.basis);
  auto checked_listing =
      delivery::verify_delivery_proof_package_with_report(delivery, bytes_of(package->listing_range), trusted.root);
  // The verdict on trust belongs to resolve_trust, which knows of the key and the hand-overs. It
  // replaces the verifier's own state and must do so before the rows are built.
  checked_listing.report.trust_state = trusted.trust;
  // A contradiction about the line fails the listing row even if the entry's bytes were proved.
  // file_row then skips the delivered file, and the package cannot pass.
  if (!line_reasons.empty()) checked_listing.report.content_state = VerificationState::Failed;
  report.states = delivery_rows(checked_listing.report, "listing_state");
  // Moved only now, because the tests above still ask whether the list is empty. The reader gets
  // the reasons about the line first, then those about trust, then the proof's.
  report.reasons = std::move(line_reasons);
  report.reasons.insert(report.reasons.end(), trust_reasons.begin(), trust_reasons.end());
  report.reasons.insert(report.reasons.end(), checked_listing.report.reasons.begin(),
                        checked_listing.report.reasons.end());
  std::optional<ListingEntry> entry;
  auto filed = file_row(report, [&]() -> Result<VerificationState> {
    // By now the range's bytes are proved to be in the listing, but not that they form an entry; a
    // proof can cover any stretch of bytes.
    auto ranged = entry_of_range(package->listing_range);
    if (!ranged) {
      report.reasons.push_back(ranged.error());
      return VerificationState::Failed;
    }
    // The proof holds for whichever entry was cut. Without this comparison a package labelled as
    // one file could carry the genuine entry of another and pass for it.
    if (ranged->source_uri != package->source_uri) {
      report.reasons.push_back("the listing range is the entry of " + quoted(ranged->source_uri) + ", not of " +
                               quoted(package->source_uri));
      return VerificationState::Failed;
    }
    entry = std::move(*ranged);
    return check_file(package->range_proof, *entry, delivered, threads, report.reasons);
  });
  if (!filed) return fail(std::move(filed.error()));
  credentials_row(report, entry, credentials);
  decide_file(report, credentials);
  return report;
}

// Checks a plain delivery package, which names no listing entry: the proof is about the delivered
// bytes themselves. The report therefore has a content_state and no file_state, and the verdict
// asks for the checkpoint and the content only.
Result<PackageReport> verify_delivery_package(std::string_view text, const Delivered& delivered,
                                              const std::optional<Hash32>& trusted_root) {
  auto package = json::from_json<delivery::DeliveryProofPackage>("parse delivery proof package", text);
  if (!package) return fail(std::move(package.error()));
  std::optional<std::vector<uint8_t>> artifact;
  // The file is read whole, since the verifier takes its bytes as one span. The read is skipped
  // when a measurement came with its own bytes.
  if (delivered.path && !delivered.measured) {
    auto bytes = read_validated_file_bytes(*delivered.path, kArtifactContext);
    if (!bytes) return fail(std::move(bytes.error()).about(codec::display_name(*delivered.path)));
    artifact = std::move(*bytes);
  }
  // Stays empty when nothing was delivered, which is not the same as a file of zero bytes. When it
  // is set it borrows from `artifact` or from the caller's buffer, so `artifact` must live until
  // the verifier returns.
  std::optional<std::span<const uint8_t>> view;
  if (artifact) view = std::span<const uint8_t>(*artifact);
  if (delivered.measured) view = delivered.bytes;
  auto checked = delivery::verify_delivery_proof_package_with_report(*package, view, trusted_root);
  // Values in a braced list are evaluated from left to right, so delivery_rows reads the report
  // before its reasons are moved out.
  PackageReport report{"delivery_proof_package", package->artifact_id, "",
                       delivery_rows(checked.report, "content_state"), std::move(checked.report.reasons), {}, false};
  std::vector<std::string> ignored;
  report.trust = resolve_trust(package->checkpoint_manifest, "", "", trusted_root, std::nullopt, {}, ignored).basis;
  decide(report, {"checkpoint_state", "content_state"});
  return report;
}

}  // namespace

// The descriptor of a listing the release's checkpoint commits to.
static Result<content::ContentDescriptor> listing_descriptor(const dataset::DatasetProvenanceBundle& bundle,
                                                      const ListingDigest& listing, std::string_view context) {
  // The listing must be the one the release committed to: a package of another listing
  // could only fail its customer's check.
  const std::string root_hex = codec::hex_encode(listing.root);
  // Name and root must match on the same published artifact; the right root under another name
  // does not count.
  bool committed = false;
  for (const auto& artifact : bundle.checkpoint_manifest.published_artifacts)
    committed = committed || (artifact.artifact_id == kListingName && artifact.content_root_hash == root_hex);
  if (!committed)
    return fail(KestrumError::validation(context, "the file listing (content root " + root_hex +
                                                      ") is not the one the release's checkpoint commits to"));
  return describe_listing(listing.root, listing.sha256, listing.size);
}

// Convenience for a caller that holds the listing's text: it is digested here and the other
// overload does the rest.
Result<delivery::DeliveryProofPackage> listing_delivery_package(const dataset::DatasetProvenanceBundle& bundle,
                                                                std::string_view listing_text,
                                                                std::string_view context) {
  return listing_delivery_package(bundle, digest_listing(listing_text), context);
}

// Builds the package of the listing as a whole. The proof is a full-root one, so whoever checks it
// needs the complete listing text, whereas cut proves just the bytes of one entry.
Result<delivery::DeliveryProofPackage> listing_delivery_package(const dataset::DatasetProvenanceBundle& bundle,
                                                                const ListingDigest& listing,
                                                                std::string_view context) {
  auto descriptor = listing_descriptor(bundle, listing, context);
  if (!descriptor) return fail(std::move(descriptor.error()));
  auto full_root = content::build_full_root_proof_package(*descriptor);
  if (!full_root) return fail(std::move(full_root.error()));
  return dataset::build_dataset_delivery_proof_package(bundle, *full_root);
}

// What the prover keeps between packages. listing_file, outboard and descriptor must describe the
// same listing and be set before finish_make, because every proof is built from the three
// together.
struct ListingProver::State {
  dataset::DatasetProvenanceBundle bundle;  // its delivery parts
  std::vector<KeyHandover> handovers;
  // Filled by make only. package() searches this text, so a prover that came from from_file is
  // used through package_of(), which is given the entry and its offset.
  std::string listing;
  content::ContentDescriptor descriptor;
  // Always the end of an entry or 0. It is just a hint for where to search next, so a stale value
  // costs time and not correctness.
  size_t cursor = 0;  // where the entry found last ends
  std::optional<AdmittedFile> listing_file;
  std::optional<AdmittedFile> outboard;
  // Empty when the checkpoint itself names the release line; cut takes that as the sign to leave
  // both head fields out.
  std::string head;             // the listing's bytes before its first entry
  std::string head_proof_base64;  // their Bao proof
};

ListingProver::ListingProver(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The move and the destructor are defined here, where State is a complete type, because unique_ptr
// needs the full type to delete it.
ListingProver::ListingProver(ListingProver&&) noexcept = default;
ListingProver::~ListingProver() = default;

// Builds a prover from a listing held in memory. The text is taken by value and moved into the
// state near the end, after the digest, the file copy and the outboard's length have been taken
// from it.
Result<ListingProver> ListingProver::make(const dataset::DatasetProvenanceBundle& bundle, std::string listing_text,
                                         std::vector<KeyHandover> handovers) {
  // The whole text must be JSON (checked without building it: a listing of a million
  // files would cost its entries' memory); each entry is read when its package is cut.
  auto files = json::peek_member(listing_text, "source_files");
  if (!files) return fail(KestrumError::serialization(kBuildContext, "invalid json: " + files.error()));
  if (!files->present) return fail(KestrumError::validation(kBuildContext, "the file listing has no source_files"));
  auto descriptor = listing_descriptor(bundle, digest_listing(listing_text), kBuildContext);
  if (!descriptor) return fail(std::move(descriptor.error()));
  auto state = std::make_unique<State>();
  // The outboard writer and the proof builder read from a file, so the text is also placed in one;
  // a second, empty one receives the outboard.
  auto listing_file = memory_file(bytes_of(listing_text));
  auto outboard_file = memory_file({});
  if (!listing_file || !outboard_file)
    return fail(KestrumError::io(kBuildContext, (listing_file ? outboard_file.error() : listing_file.error()).text));
  state->listing_file.emplace(AdmittedFile{std::move(*listing_file), "", listing_text.size()});
  auto root = bao::write_outboard(*state->listing_file, outboard_file->fd(), std::nullopt);
  if (!root) return fail(KestrumError::io(kBuildContext, root.error().text));
  state->outboard.emplace(AdmittedFile{std::move(*outboard_file), "", bao::outboard_len(listing_text.size())});
  state->descriptor = std::move(*descriptor);
  state->listing = std::move(listing_text);
  // finish_make compares the listing's head with these bytes, so the head has to fit in them. A
  // listing shorter than 4096 bytes is copied whole.
  const std::string start = state->listing.substr(0, 4096);
  return finish_make(bundle, std::move(state), start, std::move(handovers));
}

// Builds a prover from a listing on disk without holding its text, with the outboard in an unnamed
// file in the scratch folder. The caller's digest is what the checkpoint is compared with; the
// file must then hash to the same root.
Result<ListingProver> ListingProver::from_file(const dataset::DatasetProvenanceBundle& bundle,
                                              const std::string& listing_path, const ListingDigest& digest,
                                              const std::string& scratch_folder,
                                              std::vector<KeyHandover> handovers) {
  auto descriptor = listing_descriptor(bundle, digest, kBuildContext);
  if (!descriptor) return fail(std::move(descriptor.error()));
  auto opened = open_document_file(listing_path, kBuildContext);
  if (!opened) return fail(std::move(opened.error()));
  auto outboard_file = open_unnamed_file(scratch_folder);
  if (!outboard_file) return fail(KestrumError::io(kBuildContext, outboard_file.error().text));
  auto state = std::make_unique<State>();
  state->listing_file.emplace(AdmittedFile{std::move(*opened), "", digest.size});
  // The outboard, and the listing's start, from the file as it is now; a file that
  // changed since its digest was taken gives another root, and is refused.
  auto root = bao::write_outboard(*state->listing_file, outboard_file->fd(), std::nullopt);
  if (!root) return fail(KestrumError::io(kBuildContext, root.error().text));
  // The descriptor was made from the digest and the outboard from the file. Were the two to
  // differ, each proof cut later would be for a root that the checkpoint does not commit to.
  if (*root != digest.root)
    return fail(KestrumError::validation(kBuildContext, "the file listing changed while it was read"));
  state->outboard.emplace(AdmittedFile{std::move(*outboard_file), "", bao::outboard_len(digest.size)});
  std::string start(std::min<uint64_t>(4096, digest.size), '\0');
  // Reads at an explicit offset of 0, so it does not matter where the outboard pass left the
  // file's position. A short read counts as a failure, because the rest of `start` would still be
  // zero bytes.
  if (::pread(state->listing_file->file.fd(), start.data(), start.size(), 0) != static_cast<ssize_t>(start.size()))
    return fail(KestrumError::io(kBuildContext, "the file listing could not be read"));
  state->descriptor = std::move(*descriptor);
  return finish_make(bundle, std::move(state), start, std::move(handovers));
}

// The last step shared by make and from_file. It needs a state whose descriptor, listing file and
// outboard are set, and it decides once for all packages whether they must carry the listing's
// head.
Result<ListingProver> ListingProver::finish_make(const dataset::DatasetProvenanceBundle& bundle,
                                                 std::unique_ptr<State> state, std::string_view listing_start,
                                                 std::vector<KeyHandover> handovers) {
  // A package proves its release's line and version by the checkpoint, which names them;
  // a release whose checkpoint does not (made before it did) has its packages carry the
  // listing's head, which names them, with a proof of those bytes, cut once here.
  const auto& publish = bundle.publish_envelope;
  auto named = committed_line(bundle.checkpoint_manifest);
  if (named && (named->dataset_id != publish.dataset_id || named->dataset_version != publish.dataset_version))
    return fail(KestrumError::validation(kBuildContext, "the release's checkpoint names another dataset or version "
                                                        "than its publish envelope"));
  std::string head = json::to_json(FileListing{publish.dataset_id, publish.dataset_version, {}});
  // An empty listing ends in "]}", and without those two characters it is exactly what stands
  // before the first entry. proven_line adds them back when the package is checked.
  head.resize(head.size() - 2);  // without the closing "]}"
  if (!listing_start.starts_with(head))
    return fail(KestrumError::validation(kBuildContext, "the file listing does not begin with the release's dataset "
                                                        "and version as kestrum writes them, so compact packages "
                                                        "cannot be cut from it"));
  // The range covers bytes 0 to head.size(). It is proved before the head is moved into the state,
  // since the size is needed for the call.
  if (!named) {
    auto head_proof =
        bao::build_range_proof_package(state->descriptor, *state->listing_file, state->outboard, 0, head.size(), 1);
    if (!head_proof) return fail(std::move(head_proof.error()));
    state->head = std::move(head);
    state->head_proof_base64 = codec::base64_encode(head_proof->content_proof_bytes);
  }
  // Copies just the parts that the delivery packages are built from, so the prover does not depend
  // on the caller's bundle afterwards.
  state->bundle.checkpoint_manifest = bundle.checkpoint_manifest;
  state->bundle.publish_envelope = bundle.publish_envelope;
  state->bundle.lineage_envelopes = bundle.lineage_envelopes;
  state->bundle.signature_bundle = bundle.signature_bundle;
  state->handovers = std::move(handovers);
  return ListingProver(std::move(state));
}

// Finds the entry by searching the text, beginning where the last one ended. Files asked for in
// listing order take one pass over the listing in all; one that lies further back costs a second
// search from the start.
Result<CompactFilePackage> ListingProver::package(std::string_view source_uri,
                                                  std::optional<content::RangeProofPackage> range_proof) {
  // An entry starts with its path's field as the core writes it; a path is in a listing
  // once, and these bytes cannot occur inside a text (its quotes would be escaped).
  const std::string needle = "{\"source_uri\":" + json::to_json(std::string(source_uri)) + ",";
  const std::string& listing = state_->listing;
  size_t at = listing.find(needle, state_->cursor);
  if (at == std::string::npos) at = listing.find(needle);
  // A path that was not found and an entry whose object never closes both end up as npos, so a
  // single test covers them.
  const size_t end = at == std::string::npos ? at : json::container_end(listing, at);
  if (end == std::string::npos)
    return fail(KestrumError::validation(kBuildContext, "the release holds no file named " + quoted(source_uri)));
  state_->cursor = end;
  // The view points into the state's text, which stays unchanged during the call; cut copies the
  // bytes into the package.
  return cut(std::string_view(listing).substr(at, end - at), at, end, std::move(range_proof));
}

// For a caller that already has an entry and knows where it stands, as when the listing is on
// disk. The offset counts bytes from the listing's start: an entry of 200 bytes at offset 90 is
// proved as the range 90 to 290.
Result<CompactFilePackage> ListingProver::package_of(std::string_view entry_text, uint64_t offset) {
  return cut(entry_text, offset, offset + entry_text.size(), std::nullopt);
}

// Cuts one package from the entry at bytes `at` up to but not including `end`. `entry_text` must
// be those very bytes, since it travels in the package as the content that the proof is checked
// against.
Result<CompactFilePackage> ListingProver::cut(std::string_view entry_text, uint64_t at, uint64_t end,
                                              std::optional<content::RangeProofPackage> range_proof) {
  auto entry = json::parse<ListingEntry>(entry_text);
  // The same test as entry_of_range makes on the receiving side, so a package that could only fail
  // there is never cut.
  if (!entry || json::to_json(*entry) != entry_text)
    return fail(KestrumError::validation(kBuildContext, "the file listing is not in the form kestrum writes, so "
                                                        "compact packages cannot be cut from it"));
  const std::string& source_uri = entry->source_uri;
  if (auto problem = listing_path_problem(source_uri))
    return fail(KestrumError::validation(kBuildContext, "the listed path " + quoted(source_uri) + " " + *problem));
  // check_file makes this comparison again for the recipient; refusing here shows the mix-up to
  // the one who cuts the package.
  if (range_proof && !describes(range_proof->content_descriptor, *entry))
    return fail(KestrumError::validation(kBuildContext, "the range proof is not for " + quoted(source_uri) +
                                                            " of the release"));
  // The stored outboard holds the hash tree, so a proof for one entry does not need the whole
  // listing hashed again. That is what makes cutting a package for each of many files affordable.
  auto proof =
      bao::build_range_proof_package(state_->descriptor, *state_->listing_file, state_->outboard, at, end, 1);
  if (!proof) return fail(std::move(proof.error()));
  auto delivery = dataset::build_dataset_delivery_proof_package(state_->bundle, *proof);
  if (!delivery) return fail(std::move(delivery.error()));
  CompactDeliveryPackage compact;
  // Assigns only the base part of the compact package; the base64 field that the derived type adds
  // is filled on the next line.
  static_cast<delivery::DeliveryProofPackage&>(compact) = std::move(*delivery);
  compact.content_proof_base64 = codec::base64_encode(compact.content_proof_bytes);
  // Cleared only after the encoding above has read them. The proof then travels once, as text, and
  // verify_compact_file decodes it back into this field.
  compact.content_proof_bytes.clear();
  const auto& publish = state_->bundle.publish_envelope;
  // The values follow the order of the struct's fields. Entry text, hand-overs and head are
  // copied, so the package stays usable after the prover is gone and the prover can cut the next
  // one.
  return CompactFilePackage{std::string(kCompactFilePackageType),
                            publish.dataset_id,
                            publish.dataset_version,
                            source_uri,
                            std::string(entry_text),
                            std::move(compact),
                            std::move(range_proof),
                            state_->handovers,
                            state_->head.empty() ? std::nullopt : std::optional<std::string>(state_->head),
                            state_->head.empty() ? std::nullopt
                                                 : std::optional<std::string>(state_->head_proof_base64)};
}

// Tells a caller what to get ready from the delivered file before verify_package is called: all
// its bytes, one range of them, or, with the defaults left as they are, neither. It parses the
// package but verifies nothing, so the range is only what the package claims.
Result<ArtifactNeeds> artifact_needs(std::string_view package_text) {
  auto type = json::peek_member(package_text, "package_type");
  if (!type)
    return fail(KestrumError::serialization("parse delivered package", "invalid json: " + type.error()));
  ArtifactNeeds needs;
  std::optional<content::RangeProofPackage> range;
  // No package_type means a plain delivery package, whose check takes the complete bytes and
  // cannot work from a root alone.
  if (!type->present) {
    needs.all_bytes = true;
    return needs;
  }
  if (type->text == kCompactFilePackageType) {
    auto package = json::from_json<CompactFilePackage>(kVerifyContext, package_text);
    if (!package) return fail(std::move(package.error()));
    range = std::move(package->range_proof);
  } else if (type->text == kFilePackageType) {
    auto package = json::from_json<ReleaseFilePackage>(kVerifyContext, package_text);
    if (!package) return fail(std::move(package.error()));
    range = std::move(package->range_proof);
  } else {
    // A package_type that is not a text has no `text`, so it matches neither known type above and
    // is described in words instead of quoted.
    std::string named = type->text ? quoted(*type->text) : std::string("a value that is not a text");
    return fail(KestrumError::validation("parse delivered package", "unknown package_type " + named));
  }
  // Only a single range can be told as one start and end; with none or several, the defaults stay
  // and the check itself judges the package.
  if (range && range->verified_ranges.size() == 1) {
    needs.range_start = range->verified_ranges[0].start;
    needs.range_end = range->verified_ranges[0].end;
  }
  return needs;
}

// The entry point for every kind of package. The order of its tests decides which error a caller
// sees: what is trusted comes first, then whether the text is JSON, then whether credentials suit
// the package, then the type.
Result<PackageReport> verify_package(std::string_view package_text, const Delivered& delivered,
                                     const std::optional<Hash32>& trusted_root,
                                     std::optional<std::string_view> trusted_key, FileThreads threads,
                                     const CredentialsFound* credentials) {
  if (!trusted_root && !trusted_key)
    return fail(KestrumError::validation("verify delivered package",
                                         "say what you trust: the release's log root or the publisher's key; "
                                         "without either nothing is verified"));
  auto type = json::peek_member(package_text, "package_type");
  if (!type)
    return fail(KestrumError::serialization("parse delivered package", "invalid json: " + type.error()));
  if (credentials) {
    // Credentials bind a whole file of a release: a plain delivery package names none, and
    // a range's bytes are not the file its manifest binds.
    if (!type->present || (type->text != kCompactFilePackageType && type->text != kFilePackageType))
      return fail(KestrumError::validation("verify delivered package",
                                           "Content Credentials are checked for a file of a release; this package "
                                           "is not the package of one"));
  }
  if (!type->present) return verify_delivery_package(package_text, delivered, trusted_root);
  if (type->text == kCompactFilePackageType)
    return verify_compact_file(package_text, delivered, trusted_root, trusted_key, threads, credentials);
  // Compact packages have returned by now, so a key here comes with another package_type. It is
  // refused even beside a log root, so that nobody takes the result as vouched for by the key.
  if (trusted_key)
    return fail(KestrumError::validation("verify delivered package",
                                         "a pinned key can vouch only for compact packages (kestrum_release_file_v2); "
                                         "give this package's log root instead"));
  if (type->text != kFilePackageType) {
    std::string named = type->text ? quoted(*type->text) : std::string("a value that is not a text");
    return fail(KestrumError::validation("parse delivered package", "unknown package_type " + named));
  }
  return verify_release_file(package_text, delivered, trusted_root, threads, credentials);
}

}  // namespace kestrum::release
