/*
 * Turns JSON text, hex strings and paths into typed release values, passes them to the release
 * library, and turns what comes back into JSON text or into package files on disk. Nearly all
 * entry points go through the same steps: parse an argument, return at once with its error if that
 * fails, go on to the next, then make one library call. The first failure therefore decides the
 * error, and later arguments are not looked at. Nothing is kept here between calls, so whatever a
 * later release needs of an earlier one must be passed back in as JSON or as a path.
 */
#include "api/release.hpp"

#include "crypto/blake3.hpp"
#include "json/array_stream.hpp"
#include "release/objects.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <unordered_set>

#include "codec/debug_text.hpp"
#include "codec/hex.hpp"
#include "envelope/attestation.hpp"
#include "files/output.hpp"
#include "dataset/workflows.hpp"
#include "json/peek.hpp"
#include "proof_log/commitment.hpp"
#include "release/bucket_layout.hpp"
#include "release/documents.hpp"
#include "release/file_package.hpp"
#include "release/folder_release.hpp"
#include "release/folder.hpp"
#include "release/folder_check.hpp"
#include "release/folder_verify.hpp"
#include "release/key_handover.hpp"
#include "release/listing.hpp"
#include "release/release_files.hpp"
#include "release/release_files.hpp"
#include "release/reuse.hpp"
#include "release/statement.hpp"
#include "stop.hpp"

namespace kestrum::api {

namespace {

// Absent text gives an empty list, so callers need not tell "no handovers" from "none given". Text
// that is present has to parse: malformed JSON is an error and is not taken as an empty list.
Result<std::vector<release::KeyHandover>> handovers_of(std::optional<std::string_view> handovers_json) {
  if (!handovers_json) return std::vector<release::KeyHandover>{};
  return json::from_json<std::vector<release::KeyHandover>>("read key handovers", *handovers_json);
}

// What a walk may reuse of the previous release (its bundle, listing and state
// together), verified; nothing when none is given.
Result<std::optional<release::ReuseBase>> reuse_base(const dataset::DatasetProvenanceBundle* bundle,
                                                     std::optional<std::string_view> listing_json,
                                                     std::optional<std::string_view> state_json) {
  // With none of the three given, the result is a success holding an empty optional. Callers check
  // the Result for an error first and then the optional inside it for a base.
  if (!bundle && !listing_json && !state_json) return std::optional<release::ReuseBase>();
  // Any partial set is refused: a listing with no bundle, say, fails here before anything is
  // parsed. Past this line all three can be dereferenced.
  if (!bundle || !listing_json || !state_json)
    return fail(KestrumError::validation("release folder", "a previous release is its bundle, listing and file "
                                                           "state together"));
  auto state = json::from_json<release::ReleaseState>("read previous file state", *state_json);
  if (!state) return fail(std::move(state.error()));
  // The listing goes in as its raw text, while the state is parsed first. An error from make ends
  // the call, so a previous release that is refused is not quietly replaced by a walk without
  // reuse.
  auto base = release::ReuseBase::make(*bundle, *listing_json, *state);
  if (!base) return fail(std::move(base.error()));
  return std::optional<release::ReuseBase>(std::move(*base));
}

// The whole previous bundle: a release that continues it checks all of it.
Result<std::optional<dataset::DatasetProvenanceBundle>> previous_bundle(std::optional<std::string_view> bundle_json) {
  // Two layers again: the Result says whether the text could be read, the optional whether there
  // was any text. An absent bundle is a success with nothing inside.
  if (!bundle_json) return std::optional<dataset::DatasetProvenanceBundle>();
  auto bundle = json::from_json<dataset::DatasetProvenanceBundle>("read previous bundle", *bundle_json);
  if (!bundle) return fail(std::move(bundle.error()));
  return std::optional<dataset::DatasetProvenanceBundle>(std::move(*bundle));
}

}  // namespace

// Lists the files of a folder, reusing what a previous release vouches for when one is given. The
// previous bundle, listing and state come all together or not at all: a bundle alone fails in
// reuse_base, unlike in release_folder_json, where it means the release to continue.
Result<std::string> release_folder_files_json(std::string_view folder, std::optional<uint64_t> num_threads,
                                              std::optional<std::string_view> previous_bundle_json,
                                              std::optional<std::string_view> previous_listing_json,
                                              std::optional<std::string_view> previous_state_json, bool sha256) {
  // Reuse needs the previous release's checkpoint and signatures, not its manifest of
  // every file: the bundle is read as a delivery reads it.
  std::optional<release::DeliveryBundle> bundle;
  // Declared outside this block because reuse_base takes a pointer to the bundle, which has to
  // outlive the parsing step.
  if (previous_bundle_json) {
    auto read = json::from_json<release::DeliveryBundle>("read previous bundle", *previous_bundle_json);
    if (!read) return fail(std::move(read.error()));
    bundle = std::move(*read);
  }
  auto reuse = reuse_base(bundle ? &*bundle : nullptr, previous_listing_json, previous_state_json);
  if (!reuse) return fail(std::move(reuse.error()));
  // The first star opens the Result and the second the optional, so the library gets a pointer to
  // the base, or null when there is nothing to reuse. The pointer refers to the local `reuse`,
  // which lives until the call returns.
  auto files = release::list_folder_files(folder, num_threads, *reuse ? &**reuse : nullptr, sha256);
  if (!files) return fail(std::move(files.error()));
  return json::to_json(*files);
}

// Finds which of the given object states can be reused from a previous release. The three previous
// documents are plain arguments here, not optional ones, so the base is made directly and
// reuse_base with its all-or-none check is not needed.
Result<std::string> reusable_objects_json(std::string_view objects_json, std::string_view previous_bundle_json,
                                          std::string_view previous_listing_json,
                                          std::string_view previous_state_json, bool sha256) {
  auto objects = json::from_json<std::vector<release::FileState>>("read object states", objects_json);
  if (!objects) return fail(std::move(objects.error()));
  auto bundle = json::from_json<release::DeliveryBundle>("read previous bundle", previous_bundle_json);
  if (!bundle) return fail(std::move(bundle.error()));
  auto state = json::from_json<release::ReleaseState>("read previous file state", previous_state_json);
  if (!state) return fail(std::move(state.error()));
  auto base = release::ReuseBase::make(*bundle, previous_listing_json, *state);
  if (!base) return fail(std::move(base.error()));
  auto reused = release::reusable_objects(*objects, *base, sha256);
  if (!reused) return fail(std::move(reused.error()));
  return json::to_json(*reused);
}

// Parses a walk over objects and moves it into release::object_walk, which may then take its
// contents over. `walk` must not be read after that call.
Result<std::string> object_walk_json(std::string_view walk_json) {
  auto walk = json::from_json<release::ObjectWalk>("read object walk", walk_json);
  if (!walk) return fail(std::move(walk.error()));
  auto files = release::object_walk(std::move(*walk));
  if (!files) return fail(std::move(files.error()));
  return json::to_json(*files);
}

// Signs the file state that belongs to a listing. The listing is passed on as the exact text
// received, not parsed and written again, while the walk time and the file states come out of the
// folder files JSON.
Result<std::string> release_state_json(std::string_view listing_json, std::string_view folder_files_json,
                                       std::string_view signing_key_hex, std::string_view signed_at) {
  auto files = json::from_json<release::FolderFiles>("read folder files", folder_files_json);
  if (!files) return fail(std::move(files.error()));
  // file_states is moved out of `files`, so only its other members may still be used after this
  // call.
  auto state = release::sign_release_state(listing_json, files->walked_at_ns, std::move(files->file_states),
                                           signing_key_hex, signed_at);
  if (!state) return fail(std::move(state.error()));
  return json::to_json(*state);
}

// Makes one handover from the bundle's publish envelope and the handovers that came before it.
// Only the new handover is returned, not the extended list, so a caller that keeps a list has to
// append it.
Result<std::string> key_handover_json(std::string_view bundle_json, std::string_view signing_key_hex,
                                      std::optional<std::string_view> to_key_id, std::string_view effective_from,
                                      std::string_view handed_over_at, std::optional<std::string_view> handovers_json) {
  auto bundle = json::from_json<release::DeliveryBundle>("read bundle", bundle_json);
  if (!bundle) return fail(std::move(bundle.error()));
  // Stays empty when no earlier handovers are given, which hand_over receives as an empty list.
  std::vector<release::KeyHandover> line;
  if (handovers_json) {
    auto read = json::from_json<std::vector<release::KeyHandover>>("read key handovers", *handovers_json);
    if (!read) return fail(std::move(read.error()));
    line = std::move(*read);
  }
  auto handover = release::hand_over(bundle->publish_envelope, line, signing_key_hex, to_key_id, effective_from,
                                     handed_over_at);
  if (!handover) return fail(std::move(handover.error()));
  return json::to_json(*handover);
}

// Extends a list of key handovers to a new dataset version signed with the given key. The
// handovers are a required argument here, so a caller without any passes an empty JSON array.
Result<std::string> key_line_json(std::string_view previous_bundle_json, std::string_view handovers_json,
                                  std::string_view signing_key_hex, std::string_view dataset_id,
                                  std::string_view dataset_version, std::string_view issued_at) {
  auto bundle = json::from_json<release::DeliveryBundle>("read previous bundle", previous_bundle_json);
  if (!bundle) return fail(std::move(bundle.error()));
  auto handovers = json::from_json<std::vector<release::KeyHandover>>("read key handovers", handovers_json);
  if (!handovers) return fail(std::move(handovers.error()));
  // Only the id derived from the signing key goes into continue_key_line, not the key itself. A
  // key that cannot be read fails here, before the line is looked at.
  auto key = envelope::key_id_from_signing_key_hex(signing_key_hex);
  if (!key) return fail(std::move(key.error()));
  auto line = release::continue_key_line(bundle->publish_envelope, std::move(*handovers), dataset_id,
                                         dataset_version, *key, issued_at);
  if (!line) return fail(std::move(line.error()));
  return json::to_json(*line);
}

// Hashes just the named paths beneath the folder. There is no JSON to parse on the way in, so an
// error can only come from the hashing call.
Result<std::string> hash_files_beneath_json(std::string_view folder, std::span<const std::string_view> relative_paths,
                                            std::optional<uint64_t> num_threads, bool sha256) {
  auto entries = release::hash_files_beneath(folder, relative_paths, num_threads, sha256);
  if (!entries) return fail(std::move(entries.error()));
  return json::to_json(*entries);
}

// Builds a listing from its entries. Unlike most functions here it does not call to_json:
// write_listing produces the final text, and its Result is returned as it is.
Result<std::string> file_listing_json(std::string_view dataset_id, std::string_view dataset_version,
                                      std::string_view source_files_json) {
  auto entries =
      json::from_json<std::vector<release::ListingEntry>>("parse source files for file listing", source_files_json);
  if (!entries) return fail(std::move(entries.error()));
  return release::write_listing({std::string(dataset_id), std::string(dataset_version), std::move(*entries)});
}

namespace {

// Sets up the ListingProver that both package functions working on in-memory text cut from. It
// gets its own copy of the listing text, as a std::string, and takes over the parsed handovers.
// Bundle errors come before handover errors.
Result<release::ListingProver> prover(std::string_view bundle_json, std::string_view listing_json,
                                      std::optional<std::string_view> handovers_json) {
  auto bundle = json::from_json<release::DeliveryBundle>("parse dataset provenance bundle", bundle_json);
  if (!bundle) return fail(std::move(bundle.error()));
  auto handovers = handovers_of(handovers_json);
  if (!handovers) return fail(std::move(handovers.error()));
  return release::ListingProver::make(*bundle, std::string(listing_json), std::move(*handovers));
}

}  // namespace

// Cuts the package for a single source URI and returns it as JSON. A range proof, when given, is
// parsed before the prover is made, so a malformed one fails before the bundle and the listing are
// read.
Result<std::string> release_file_package_json(std::string_view bundle_json, std::string_view listing_json,
                                              std::string_view source_uri,
                                              std::optional<std::string_view> range_proof_package_json,
                                              std::optional<std::string_view> handovers_json) {
  std::optional<content::RangeProofPackage> range;
  if (range_proof_package_json) {
    auto parsed = json::from_json<content::RangeProofPackage>("parse range proof package", *range_proof_package_json);
    if (!parsed) return fail(std::move(parsed.error()));
    range = std::move(*parsed);
  }
  auto cutter = prover(bundle_json, listing_json, handovers_json);
  if (!cutter) return fail(std::move(cutter.error()));
  // `range` is an optional: left empty, the package is asked for without a range proof, just as
  // write_release_file_packages does by passing nullopt.
  auto package = cutter->package(source_uri, std::move(range));
  if (!package) return fail(std::move(package.error()));
  return json::to_json(*package);
}

// Writes one package file per given URI beneath `folder`, using one prover for all of them. It
// returns the number of URIs given, so a URI listed twice is written twice to the same path and
// counts as two. A failure part way returns an error and leaves the packages already written in
// place.
Result<uint64_t> write_release_file_packages(std::string_view bundle_json, std::string_view listing_json,
                                             std::span<const std::string_view> source_uris, std::string_view folder,
                                             std::optional<std::string_view> handovers_json) {
  constexpr std::string_view kContext = "write release file packages";
  auto cutter = prover(bundle_json, listing_json, handovers_json);
  if (!cutter) return fail(std::move(cutter.error()));
  const std::string base(folder);
  // Remembers the directories already tried in this call, so a thousand files in one directory
  // lead to one mkdir and not a thousand.
  std::unordered_set<std::string> made;
  for (auto uri : source_uris) {
    // Asked once per package, so a stop takes effect between two packages and not in the middle of
    // writing one.
    if (stop_requested()) return fail(KestrumError::io(kContext, kStoppedByCaller));
    // The package is cut before any directory is made for it, so a URI the prover refuses leaves
    // no empty directories behind.
    auto package = cutter->package(uri, std::nullopt);
    if (!package) return fail(std::move(package.error()));
    // The path is a listing's path (relative, no "." or ".." names): it stays inside.
    for (size_t slash = uri.find('/'); slash != std::string_view::npos; slash = uri.find('/', slash + 1)) {
      // Makes the parents from the outside in. For "a/b/c.txt" the slashes give base/a and then
      // base/a/b; the last name has no slash after it and so is not made a directory. `base`
      // itself is not created here.
      std::string sub = base + "/" + std::string(uri.substr(0, slash));
      // The order of the tests matters: insert().second is false for a directory seen before,
      // which skips mkdir, and errno is read only after mkdir has failed. EEXIST is accepted
      // because the directory may be there from an earlier run.
      if (made.insert(sub).second && ::mkdir(sub.c_str(), 0777) != 0 && errno != EEXIST)
        return fail(KestrumError::io(kContext, "cannot create " + codec::display_name(sub) + ": " + os_error(errno).text));
    }
    // The suffix is added to the full name and does not replace its extension: "a/b/c.txt" becomes
    // "a/b/c.txt.proof.json", so "c.txt" and "c.csv" do not collide.
    const std::string path = base + "/" + std::string(uri) + ".proof.json";
    std::string text = json::to_json(*package);
    text += '\n';
    // Written without a flush for each file; the single sync after the loop covers them all.
    // Returning success before that sync would report files that may not have reached the disk
    // yet.
    if (auto written = write_file_unsynced(path, as_bytes(text)); !written)
      return fail(KestrumError::io(kContext, "cannot write " + codec::display_name(path) + ": " + written.error().text));
  }
  if (auto synced = sync_file_system(base); !synced)
    return fail(KestrumError::io(kContext, "cannot flush " + codec::display_name(base) + ": " + synced.error().text));
  return static_cast<uint64_t>(source_uris.size());
}

namespace {

// Writes one package of a release into `base` (made as its path needs).
Result<void> write_package(const std::string& base, std::string_view uri, const release::CompactFilePackage& package,
                           std::unordered_set<std::string>& made, std::string_view context) {
  // The path is a listing's path (relative, no "." or ".." names): it stays inside.
  for (size_t slash = uri.find('/'); slash != std::string_view::npos; slash = uri.find('/', slash + 1)) {
    // Same parent-by-parent creation as in write_release_file_packages. `made` belongs to the
    // caller and has to be the same set for all packages of a run, or the directories would be
    // tried again for each file.
    std::string sub = base + "/" + std::string(uri.substr(0, slash));
    if (made.insert(sub).second && ::mkdir(sub.c_str(), 0777) != 0 && errno != EEXIST)
      return fail(KestrumError::io(context, "cannot create " + codec::display_name(sub) + ": " + os_error(errno).text));
  }
  const std::string path = base + "/" + std::string(uri) + ".proof.json";
  std::string text = json::to_json(package);
  text += '\n';
  // Does not flush. The caller has to sync the file system once after its last package.
  if (auto written = write_file_unsynced(path, as_bytes(text)); !written)
    return fail(KestrumError::io(context, "cannot write " + codec::display_name(path) + ": " + written.error().text));
  return {};
}

}  // namespace

// Writes packages from a bundle and a listing on disk, reading the listing in two passes. The
// first pass takes its digest, checks its order and matches the patterns; the second cuts and
// writes one entry at a time, so the parsed entries need not all be held in memory. A listing out
// of path order goes through the in-memory functions instead. Returns the number of packages
// written.
Result<uint64_t> write_release_file_packages_from_files(std::string_view bundle_path, std::string_view listing_path,
                                                        std::span<const std::string_view> only_given,
                                                        std::string_view folder,
                                                        std::optional<std::string_view> handovers_json) {
  constexpr std::string_view kContext = "write release file packages";
  // Owned copies of the caller's views: the pattern matcher, the fallback and the second pass all
  // take this same list.
  const std::vector<std::string> only(only_given.begin(), only_given.end());
  auto bundle = release::read_bundle_file(std::string(bundle_path), "parse dataset provenance bundle");
  if (!bundle) return fail(std::move(bundle.error()));
  auto handovers = handovers_of(handovers_json);
  if (!handovers) return fail(std::move(handovers.error()));
  const std::string listing(listing_path);
  release::PatternsSeen matched(only);
  // First pass. The callback only shows each URI to the matcher and lets the entry go; returning
  // an empty Result lets the scan continue.
  auto scan = release::scan_listing_file(listing, "read file listing", [&](release::ListingEntry&& entry) {
    matched.see(entry.source_uri);
    return Result<void>{};
  });
  if (!scan) return fail(std::move(scan.error()));
  // A pattern that matched no entry fails the whole call here, before any package is written, so a
  // mistyped name is not passed over just because other patterns matched.
  if (auto pattern = matched.unmatched()) return fail(release::nothing_selected(*pattern));
  const std::string base(folder);
  // The streaming path below is used only for listings in path order. This branch loads the whole
  // text, selects the entries and hands their URIs to write_release_file_packages.
  if (!scan->in_path_order) {
    // A listing this tool did not write in path order: cut as any listing is.
    auto text = release::read_document_file(listing, "read file listing");
    if (!text) return fail(std::move(text.error()));
    auto entries = release::entries_to_check(*text, only);
    if (!entries) return fail(std::move(entries.error()));
    std::vector<std::string_view> uris;
    // The views point into the strings held by `entries`, which therefore has to stay alive and
    // unchanged until the call below has returned.
    for (const auto& e : *entries) uris.push_back(e.source_uri);
    // With nothing to cut, this returns zero without building a prover or syncing.
    if (uris.empty()) return uint64_t{0};
    // The handovers go on as JSON text and are parsed again there. The list parsed above is only
    // moved from further down, on the streaming path.
    return write_release_file_packages(json::to_json(*bundle), *text, uris, folder, handovers_json);
  }
  // Ties the prover to the digest of the first pass. What it proves is therefore about the listing
  // as it was then, which is why the second pass has to be shown to have read the same bytes.
  auto cutter = release::ListingProver::from_file(*bundle, listing, scan->digest, base, std::move(*handovers));
  if (!cutter) return fail(std::move(cutter.error()));
  // The entries must be the bytes the outboard was made of.
  crypto::Blake3 read_again;
  // The second pass feeds what it reads into read_again, which the stream holds by pointer, so the
  // hasher is declared first and must outlive the stream.
  auto opened = release::open_document_stream(listing, "source_files", "read file listing", &read_again);
  if (!opened) return fail(std::move(opened.error()));
  json::ArrayStream* stream = opened->stream.get();
  std::unordered_set<std::string> made;
  uint64_t written = 0;
  for (;;) {
    if (stop_requested()) return fail(KestrumError::io(kContext, kStoppedByCaller));
    auto element = stream->next();
    if (!element) return fail(std::move(element.error()));
    // An empty optional inside a successful Result marks the end of the array; a read error has
    // already returned above.
    if (!*element) break;
    auto entry = json::parse<release::ListingEntry>(**element);
    // Parsed only to learn the URI. The package is cut from the element's raw text, since writing
    // the parsed entry out again could give other bytes than the listing holds.
    if (!entry) return fail(KestrumError::serialization("read file listing", "invalid json: " + entry.error()));
    // Entries that no pattern selects, and those whose path unsafe_listed_path reports, are
    // skipped without an error and are not counted. The result can therefore be smaller than the
    // number of entries in the listing.
    if (!release::selected(only, entry->source_uri) || release::unsafe_listed_path(entry->source_uri)) continue;
    // Takes the element together with the stream's offset right after reading it. The next call to
    // next() moves the stream on, so this has to happen before the loop goes round.
    auto package = cutter->package_of(**element, stream->offset());
    if (!package) return fail(std::move(package.error()));
    if (auto w = write_package(base, entry->source_uri, *package, made, kContext); !w) return fail(std::move(w.error()));
    ++written;
  }
  // Checked once the array has ended, since a listing is more than its entries: an error in the
  // rest of the document fails the call too.
  if (auto frame = stream->frame(); !frame) return fail(std::move(frame.error()));
  // Compares the root of the bytes just read with the one from the first pass. The hash has to
  // cover the whole document, so it is finalized only after the loop and frame(). A difference
  // shows up after packages have been written, so those files are still in the folder when the
  // error is returned.
  if (read_again.finalize() != scan->digest.root)
    return fail(KestrumError::validation(kContext, "the file listing changed while the packages were cut"));
  // Nothing was written, so there is nothing to flush.
  if (written == 0) return written;
  if (auto synced = sync_file_system(base); !synced)
    return fail(KestrumError::io(kContext, "cannot flush " + codec::display_name(base) + ": " + synced.error().text));
  return written;
}

// Verifies a package, optionally against an artifact on disk, a trusted log root, a trusted key
// and credentials found elsewhere. A root that is given but is not valid hex is an error; it is
// not treated as if no root had been given, which would drop a check the caller asked for.
Result<std::string> verify_package_report_json(std::string_view package_json,
                                               std::optional<std::string_view> artifact_path,
                                               std::optional<std::string_view> trusted_checkpoint_log_root_hex,
                                               std::optional<std::string_view> trusted_key,
                                               std::optional<uint64_t> num_threads,
                                               std::optional<std::string_view> credentials_json) {
  std::optional<Hash32> root;
  if (trusted_checkpoint_log_root_hex) {
    auto parsed = codec::parse_hash32_hex(*trusted_checkpoint_log_root_hex);
    if (!parsed) return fail(std::move(parsed.error()));
    root = *parsed;
  }
  std::optional<release::CredentialsFound> credentials;
  if (credentials_json) {
    auto read = json::from_json<release::CredentialsFound>("read found credentials", *credentials_json);
    if (!read) return fail(std::move(read.error()));
    credentials = std::move(*read);
  }
  // Delivered gets the artifact as a path here, with the measured artifact and the bytes left
  // empty. Absent credentials go in as a null pointer.
  auto report = release::verify_package(package_json, release::Delivered{artifact_path, std::nullopt, {}}, root,
                                        trusted_key, num_threads, credentials ? &*credentials : nullptr);
  if (!report) return fail(std::move(report.error()));
  return json::to_json(*report);
}

// Reports what a check of this package needs from the delivered artifact. It takes the package
// text alone, so it can be called before any artifact is at hand.
Result<std::string> delivered_artifact_needs_json(std::string_view package_json) {
  auto needs = release::artifact_needs(package_json);
  if (!needs) return fail(std::move(needs.error()));
  return json::to_json(*needs);
}

// The counterpart of verify_package_report_json for a caller that has measured the artifact
// itself: no path is given, and the measurements and bytes arrive as arguments.
Result<std::string> verify_package_report_measured_json(std::string_view package_json, std::string_view artifact_json,
                                                        std::span<const uint8_t> artifact_bytes,
                                                        std::optional<std::string_view> trusted_checkpoint_log_root_hex,
                                                        std::optional<std::string_view> trusted_key) {
  std::optional<Hash32> root;
  if (trusted_checkpoint_log_root_hex) {
    auto parsed = codec::parse_hash32_hex(*trusted_checkpoint_log_root_hex);
    if (!parsed) return fail(std::move(parsed.error()));
    root = *parsed;
  }
  auto measured = json::from_json<release::MeasuredArtifact>("read measured artifact", artifact_json);
  if (!measured) return fail(std::move(measured.error()));
  // The path stays empty and the measurements are moved in. artifact_bytes is a span, so the
  // caller's buffer has to stay valid for the whole call. The thread count is fixed at one, and no
  // credentials are passed.
  auto report = release::verify_package(package_json, release::Delivered{std::nullopt, std::move(*measured),
                                                                         artifact_bytes},
                                        root, trusted_key, 1);
  if (!report) return fail(std::move(report.error()));
  return json::to_json(*report);
}

// Checks a folder against a bundle and listing held in memory. The listing goes through as raw
// text, and only the bundle and the options are parsed here.
Result<std::string> verify_release_folder_json(std::string_view folder, std::string_view bundle_json,
                                               std::string_view listing_json, std::string_view options_json,
                                               std::optional<uint64_t> num_threads) {
  auto bundle = json::from_json<release::DeliveryBundle>("read bundle", bundle_json);
  if (!bundle) return fail(std::move(bundle.error()));
  auto options = json::from_json<release::FolderVerifyOptions>("read folder check options", options_json);
  if (!options) return fail(std::move(options.error()));
  auto report = release::verify_release_folder(folder, *bundle, listing_json, *options, num_threads);
  if (!report) return fail(std::move(report.error()));
  return json::to_json(*report);
}

// Reads a bundle from a path with the reader that leaves the files out, the same one
// continue_release_folder_json uses for the previous release.
Result<std::string> bundle_without_files_json(std::string_view path) {
  auto bundle = release::read_bundle_file_without_files(std::string(path), "read previous bundle");
  if (!bundle) return fail(std::move(bundle.error()));
  return json::to_json(*bundle);
}

// Writes a release that continues the one in previous_folder, reading that release's documents
// from disk by their fixed names. With `reuse` false only the previous bundle is read here; with
// it true the listing and the state are needed as well, and a failure on either ends the call
// instead of falling back to a full walk.
Result<std::string> continue_release_folder_json(std::string_view folder, std::string_view out_folder,
                                                 std::string_view request_json, std::string_view signing_key_hex,
                                                 std::optional<uint64_t> num_threads,
                                                 std::string_view previous_folder, bool reuse, bool sha256) {
  auto request = json::from_json<release::ReleaseRequest>("read release request", request_json);
  if (!request) return fail(std::move(request.error()));
  const std::string previous(previous_folder);
  auto prior = release::read_bundle_file_without_files(previous + "/" + std::string(release::kBundleName),
                                                       "read previous bundle");
  if (!prior) return fail(std::move(prior.error()));
  std::optional<release::ReuseBase> base;
  if (reuse) {
    // Has to come before the write call, because the base is made from *prior and *prior is moved
    // away there.
    auto made = release::ReuseBase::from_files(*prior, previous + "/" + std::string(release::kListingName),
                                               previous + "/" + std::string(release::kStateName));
    if (!made) return fail(std::move(made.error()));
    base.emplace(std::move(*made));
  }
  // Two separate arguments carry the previous release: the base for reuse, null if not wanted, and
  // the bundle being continued, which is passed either way.
  auto report = release::write_folder_release(folder, out_folder, *request, signing_key_hex, num_threads,
                                              base ? &*base : nullptr, std::move(*prior), sha256);
  if (!report) return fail(std::move(report.error()));
  return json::to_json(*report);
}

// Like verify_release_folder_json, but the bundle and the listing are named by path and read by
// the library, so only the options are parsed here.
Result<std::string> verify_release_folder_files_json(std::string_view folder, std::string_view bundle_path,
                                                     std::string_view listing_path, std::string_view options_json,
                                                     std::optional<uint64_t> num_threads) {
  auto options = json::from_json<release::FolderVerifyOptions>("read folder check options", options_json);
  if (!options) return fail(std::move(options.error()));
  auto report = release::verify_release_folder_files(folder, std::string(bundle_path), std::string(listing_path),
                                                     *options, num_threads);
  if (!report) return fail(std::move(report.error()));
  return json::to_json(*report);
}

// Checks the bundle, listing and options against each other; no folder is passed in.
Result<std::string> check_release_json(std::string_view bundle_json, std::string_view listing_json,
                                       std::string_view options_json) {
  auto bundle = json::from_json<release::DeliveryBundle>("read bundle", bundle_json);
  if (!bundle) return fail(std::move(bundle.error()));
  auto options = json::from_json<release::FolderVerifyOptions>("read folder check options", options_json);
  if (!options) return fail(std::move(options.error()));
  // The listing is needed in two forms: its parsed head, and the unchanged text that is handed on
  // beside it.
  auto head = json::from_json<release::FileListingHead>("read file listing", listing_json);
  if (!head) return fail(std::move(head.error()));
  auto check = release::check_release(*bundle, listing_json, *head, *options);
  if (!check) return fail(std::move(check.error()));
  return json::to_json(*check);
}

// The outer Result carries errors and the optional inside carries the statement, so a caller has
// to handle a success that holds no text. The library's result is returned without passing through
// to_json.
Result<std::optional<std::string>> release_statement_json(std::string_view bundle_json, std::string_view listing_json,
                                                         std::optional<std::string_view> entries_json,
                                                         std::string_view signing_key_hex) {
  auto bundle = json::from_json<release::DeliveryBundle>("read bundle", bundle_json);
  if (!bundle) return fail(std::move(bundle.error()));
  std::optional<std::vector<release::DigestedEntry>> entries;
  if (entries_json) {
    auto read = json::from_json<std::vector<release::DigestedEntry>>("read release entries", *entries_json);
    if (!read) return fail(std::move(read.error()));
    entries = std::move(*read);
  }
  // A null pointer means the caller gave no entries. That differs from an empty JSON array, which
  // arrives as a pointer to an empty vector.
  return release::release_statement_line(*bundle, listing_json, entries ? &*entries : nullptr, signing_key_hex);
}

// Makes the documents of a release from entries that already have their digests, and returns them
// as JSON without taking a folder to read or write. The walk and the previous bundle are optional,
// but text given for either has to parse.
Result<std::string> release_documents_json(std::string_view request_json, std::string_view entries_json,
                                           std::string_view signing_key_hex, std::optional<std::string_view> walk_json,
                                           std::optional<std::string_view> prior_bundle_json) {
  auto request = json::from_json<release::ReleaseRequest>("read release request", request_json);
  if (!request) return fail(std::move(request.error()));
  auto entries = json::from_json<std::vector<release::DigestedEntry>>("read release entries", entries_json);
  if (!entries) return fail(std::move(entries.error()));
  std::optional<release::FolderFiles> walk;
  if (walk_json) {
    auto read = json::from_json<release::FolderFiles>("read folder files", *walk_json);
    if (!read) return fail(std::move(read.error()));
    walk = std::move(*read);
  }
  auto prior = previous_bundle(prior_bundle_json);
  if (!prior) return fail(std::move(prior.error()));
  // The previous bundle is moved in as an optional, empty when there is none; the walk is only
  // lent, as a pointer that may be null.
  auto made = release::make_release(*request, *entries, walk ? &*walk : nullptr, std::move(*prior), signing_key_hex);
  if (!made) return fail(std::move(made.error()));
  return json::to_json(*made);
}

// Walks a folder and writes its release to out_folder. With no previous documents it stands alone;
// with the bundle only it continues that release; with all three it also reuses earlier results. A
// listing or a state without the other two is refused.
Result<std::string> release_folder_json(std::string_view folder, std::string_view out_folder,
                                        std::string_view request_json, std::string_view signing_key_hex,
                                        std::optional<uint64_t> num_threads,
                                        std::optional<std::string_view> previous_bundle_json,
                                        std::optional<std::string_view> previous_listing_json,
                                        std::optional<std::string_view> previous_state_json, bool sha256) {
  auto request = json::from_json<release::ReleaseRequest>("read release request", request_json);
  if (!request) return fail(std::move(request.error()));
  auto prior = previous_bundle(previous_bundle_json);
  if (!prior) return fail(std::move(prior.error()));
  // The previous bundle alone is the release continued; with its listing and file state,
  // also the roots it vouches for.
  const bool reusing = previous_listing_json || previous_state_json;
  // The bundle is shown to reuse_base only if a listing or a state came too. Passing it on its own
  // would hit the all-or-none check and refuse a plain continuation. With listing and state but no
  // bundle the pointer is null, and that same check reports the error.
  auto reuse = reuse_base(reusing && *prior ? &**prior : nullptr, previous_listing_json, previous_state_json);
  if (!reuse) return fail(std::move(reuse.error()));
  auto report = release::write_folder_release(folder, out_folder, *request, signing_key_hex, num_threads,
                                              *reuse ? &**reuse : nullptr, std::move(*prior), sha256);
  if (!report) return fail(std::move(report.error()));
  return json::to_json(*report);
}

// Verifies a folder against a statement alone, passed on as the text received; neither a bundle
// nor a listing is taken.
Result<std::string> verify_statement_folder_json(std::string_view folder, std::string_view statement_text,
                                                 std::string_view options_json, std::optional<uint64_t> num_threads) {
  auto options = json::from_json<release::StatementCheckOptions>("read statement check options", options_json);
  if (!options) return fail(std::move(options.error()));
  auto report = release::verify_statement_folder(folder, statement_text, *options, num_threads);
  if (!report) return fail(std::move(report.error()));
  return json::to_json(*report);
}

// Selects the entries of a listing that match `only`, through the same library call that
// write_release_file_packages_from_files uses for a listing out of path order.
Result<std::string> entries_to_check_json(std::string_view listing_json, std::span<const std::string_view> only) {
  auto entries = release::entries_to_check(listing_json, std::vector<std::string>(only.begin(), only.end()));
  if (!entries) return fail(std::move(entries.error()));
  return json::to_json(*entries);
}

// Checks the given entries against files on disk beneath `folder`. check_found_files_json does the
// matching job for files the caller has already found.
Result<std::string> check_files_beneath_json(std::string_view folder, std::string_view entries_json,
                                             std::optional<uint64_t> num_threads) {
  auto entries = json::from_json<std::vector<release::ListingEntry>>("read entries to check", entries_json);
  if (!entries) return fail(std::move(entries.error()));
  auto checks = release::check_files_beneath(folder, *entries, num_threads);
  if (!checks) return fail(std::move(checks.error()));
  return json::to_json(*checks);
}

Result<std::string> check_found_files_json(std::string_view entries_json, std::string_view found_json) {
  auto entries = json::from_json<std::vector<release::ListingEntry>>("read entries to check", entries_json);
  if (!entries) return fail(std::move(entries.error()));
  auto found = json::from_json<std::vector<release::FoundFile>>("read found files", found_json);
  if (!found) return fail(std::move(found.error()));
  // check_found_files returns its value directly and not in a Result, so an error from this
  // function always means that one of the two inputs did not parse.
  return json::to_json(release::check_found_files(*entries, *found));
}

// Reads a document of the named kind and writes it out again, so that two texts that parse to the
// same value give the same output. Text that does not parse as its kind is an error. The kind is
// compared exactly, case included: "Bundle" is not "bundle".
Result<std::string> canonical_document_json(std::string_view kind, std::string_view text) {
  if (kind == "bundle") {
    auto bundle = json::from_json<dataset::DatasetProvenanceBundle>("read bundle", text);
    if (!bundle) return fail(std::move(bundle.error()));
    return json::to_json(*bundle);
  }
  if (kind == "file_listing") {
    auto listing = release::read_listing(text, "read file listing");
    if (!listing) return fail(std::move(listing.error()));
    return json::to_json(*listing);
  }
  // Accepts either a bare envelope or a whole bundle that contains one. Peeking for the member
  // decides which, so the text is not parsed as the wrong type first.
  if (kind == "publish_envelope") {
    auto member = json::peek_member(text, "publish_envelope");
    if (!member) return fail(KestrumError::serialization("read publish envelope", "invalid json: " + member.error()));
    if (member->present) {
      auto bundle = json::from_json<dataset::DatasetProvenanceBundle>("read bundle", text);
      if (!bundle) return fail(std::move(bundle.error()));
      // The whole bundle had to parse, but only its envelope is returned, so a bundle and its bare
      // envelope lead to the same kind of document.
      return json::to_json(bundle->publish_envelope);
    }
    auto envelope = json::from_json<envelope::PublishEnvelope>("read publish envelope", text);
    if (!envelope) return fail(std::move(envelope.error()));
    return json::to_json(*envelope);
  }
  if (kind == "release_file_package") {
    auto package = json::from_json<release::ReleaseFilePackage>("read release file package", text);
    if (!package) return fail(std::move(package.error()));
    return json::to_json(*package);
  }
  if (kind == "compact_file_package") {
    auto package = json::from_json<release::CompactFilePackage>("read compact file package", text);
    if (!package) return fail(std::move(package.error()));
    return json::to_json(*package);
  }
  if (kind == "delivery_proof_package") {
    auto package = json::from_json<delivery::DeliveryProofPackage>("read delivery proof package", text);
    if (!package) return fail(std::move(package.error()));
    return json::to_json(*package);
  }
  if (kind == "key_handover") {
    auto handover = json::from_json<release::KeyHandover>("read key handover", text);
    if (!handover) return fail(std::move(handover.error()));
    return json::to_json(*handover);
  }
  if (kind == "key_handovers") {
    auto handovers = json::from_json<std::vector<release::KeyHandover>>("read key handovers", text);
    if (!handovers) return fail(std::move(handovers.error()));
    return json::to_json(*handovers);
  }
  // Bucket layouts have a reader of their own, as file listings do, in place of the plain
  // from_json used for most kinds.
  if (kind == "bucket_layout") {
    auto layout = release::read_bucket_layout(text);
    if (!layout) return fail(std::move(layout.error()));
    return json::to_json(*layout);
  }
  // As its name says, the reader takes a commitment or a publish result, and a commitment is what
  // gets written out in either case.
  if (kind == "proof_log_commitment") {
    auto commitment = proof_log::read_commitment_or_publish_result("read proof log commitment", text);
    if (!commitment) return fail(std::move(commitment.error()));
    return json::to_json(*commitment);
  }
  // Reached only when no kind above matched, since each of those branches returns. A new kind
  // needs its branch before this line.
  return fail(KestrumError::validation("read document", "unknown document kind " + std::string(kind)));
}

}  // namespace kestrum::api
