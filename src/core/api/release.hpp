// The module's release functions: the files of a release folder, its file listing, the
// package of one file of a release and the check of a delivered package, and the strict
// reading of the documents a release is made of.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace kestrum::api {

// The entries of every regular file under `folder` (walked and hashed through
// descriptors, on `num_threads` threads) and what was skipped, as FolderFiles JSON.
// With a previous release (its bundle, listing and file state, all three), a file whose
// metadata vouch for its previous entry takes its root from there, once the previous
// release verified (release/reuse.hpp). With `sha256`, every entry also holds the file's
// SHA-256, from the same read.
Result<std::string> release_folder_files_json(std::string_view folder, std::optional<uint64_t> num_threads,
                                              std::optional<std::string_view> previous_bundle_json,
                                              std::optional<std::string_view> previous_listing_json,
                                              std::optional<std::string_view> previous_state_json, bool sha256);

// The entries of the objects (FileState records: path, size, mtime_ns from LastModified,
// etag, version_id) that a previous release (bundle, listing and file state, verified
// first) vouches for, in their order, with the SHA-256 it knew (all of them with
// `sha256`).
Result<std::string> reusable_objects_json(std::string_view objects_json, std::string_view previous_bundle_json,
                                          std::string_view previous_listing_json,
                                          std::string_view previous_state_json, bool sha256);

// A release's walk of objects (an ObjectWalk record) as FolderFiles JSON, which
// release_state_json signs as the release's file state.
Result<std::string> object_walk_json(std::string_view walk_json);

// The signed file state of a release (ReleaseState JSON): what its walk saw
// (`folder_files_json`, as release_folder_files_json gave it) for the listing it wrote.
Result<std::string> release_state_json(std::string_view listing_json, std::string_view folder_files_json,
                                       std::string_view signing_key_hex, std::string_view signed_at);

// The hand-over of the line of the release `bundle_json` (whose line's hand-overs so far
// are `handovers_json`, a JSON list, when it has any) from the key of `signing_key_hex`,
// which signed that release, to the key `to_key_id` (absent: the key is retired), taking
// effect from the version `effective_from` (later than the release's), signed (KeyHandover
// JSON).
Result<std::string> key_handover_json(std::string_view bundle_json, std::string_view signing_key_hex,
                                      std::optional<std::string_view> to_key_id, std::string_view effective_from,
                                      std::string_view handed_over_at, std::optional<std::string_view> handovers_json);

// The key line a release of `dataset_id` version `dataset_version` continuing
// `previous_bundle_json` carries when signed with `signing_key_hex` at `issued_at`: the
// hand-overs (the previous release's and new ones, a JSON list) checked from the line's
// first key, and the keys its bundle's trust policy allows (KeyLine JSON). Refused:
// another dataset, a version not later than the previous one, a key the hand-overs do
// not reach at this time and version, a retired line.
Result<std::string> key_line_json(std::string_view previous_bundle_json, std::string_view handovers_json,
                                  std::string_view signing_key_hex, std::string_view dataset_id,
                                  std::string_view dataset_version, std::string_view issued_at);

// The entries (a JSON list) of the files `relative_paths` under `folder`, in that order,
// each opened beneath the folder without following a symbolic link; with `sha256`, each
// entry also holds the file's SHA-256.
Result<std::string> hash_files_beneath_json(std::string_view folder, std::span<const std::string_view> relative_paths,
                                            std::optional<uint64_t> num_threads, bool sha256);

// The listing text of a release (canonical JSON and a newline) of these entries.
Result<std::string> file_listing_json(std::string_view dataset_id, std::string_view dataset_version,
                                      std::string_view source_files_json);

// The compact package of the file `source_uri` of a release, optionally with a range
// proof of part of it.
Result<std::string> release_file_package_json(std::string_view bundle_json, std::string_view listing_json,
                                              std::string_view source_uri,
                                              std::optional<std::string_view> range_proof_package_json,
                                              std::optional<std::string_view> handovers_json);

// Writes the compact packages of several files of a release into the folder `folder`
// (new files PATH.proof.json, folders made as the paths need), the listing indexed and
// its outboard computed once; the files are flushed to disk together at the end. Returns
// how many were written. For a folder that is then renamed into place whole.
Result<uint64_t> write_release_file_packages(std::string_view bundle_json, std::string_view listing_json,
                                             std::span<const std::string_view> source_uris, std::string_view folder,
                                             std::optional<std::string_view> handovers_json);

// The same for every file of a release read from its files (bundle.json and files.json
// at those paths), neither held whole, that the patterns `only` select (each must select
// some; none: every file); files whose paths no package may name are passed over.
// Returns how many were written (none: the release has no file to deliver).
Result<uint64_t> write_release_file_packages_from_files(std::string_view bundle_path, std::string_view listing_path,
                                                        std::span<const std::string_view> only,
                                                        std::string_view folder,
                                                        std::optional<std::string_view> handovers_json);

// The report (PackageReport JSON) of a delivered package and the delivered file; with
// `credentials_json` (CredentialsFound: the file's sidecar manifest as the C2PA SDK
// found it), the file's Content Credentials judged too.
Result<std::string> verify_package_report_json(std::string_view package_json,
                                               std::optional<std::string_view> artifact_path,
                                               std::optional<std::string_view> trusted_checkpoint_log_root_hex,
                                               std::optional<std::string_view> trusted_key,
                                               std::optional<uint64_t> num_threads,
                                               std::optional<std::string_view> credentials_json);

// What the caller must measure of a delivered artifact to check it against the package
// without a local file (ArtifactNeeds JSON): a range's bytes, all its bytes, or its
// length and content root.
Result<std::string> delivered_artifact_needs_json(std::string_view package_json);

// The report of a package checked against an artifact the caller measured (a
// MeasuredArtifact record: name, byte_length, content_root) and the bytes the package
// needs of it (see delivered_artifact_needs_json; empty when none).
Result<std::string> verify_package_report_measured_json(std::string_view package_json, std::string_view artifact_json,
                                                        std::span<const uint8_t> artifact_bytes,
                                                        std::optional<std::string_view> trusted_checkpoint_log_root_hex,
                                                        std::optional<std::string_view> trusted_key);

// The check of the folder `folder` against a release (its bundle and listing text), as
// FolderReport JSON; `options_json` is a FolderVerifyOptions record.
Result<std::string> verify_release_folder_json(std::string_view folder, std::string_view bundle_json,
                                               std::string_view listing_json, std::string_view options_json,
                                               std::optional<uint64_t> num_threads);

// The bundle in the file `path` without its source manifest's files (their count and
// root kept), as canonical JSON: what a release that continues it needs of it.
Result<std::string> bundle_without_files_json(std::string_view path);

// release_folder_json continuing the release in the folder `previous_folder`, whose
// documents are read as streams (none held whole); with `reuse`, the roots its file state
// vouches for are reused.
Result<std::string> continue_release_folder_json(std::string_view folder, std::string_view out_folder,
                                                 std::string_view request_json, std::string_view signing_key_hex,
                                                 std::optional<uint64_t> num_threads,
                                                 std::string_view previous_folder, bool reuse, bool sha256);

// The same for a release read from its files (bundle.json and files.json at those
// paths), neither held whole.
Result<std::string> verify_release_folder_files_json(std::string_view folder, std::string_view bundle_path,
                                                     std::string_view listing_path, std::string_view options_json,
                                                     std::optional<uint64_t> num_threads);

// The release alone checked against what `options_json` (a FolderVerifyOptions record)
// trusts, before any of its files (ReleaseCheck JSON): for a caller that checks the
// files elsewhere only once the release verified.
Result<std::string> check_release_json(std::string_view bundle_json, std::string_view listing_json,
                                       std::string_view options_json);

// The in-toto statement of a release (a DSSE envelope line, JSON and a newline) signed
// with its key; `entries_json`, the entries the listing was written from, gives the
// subjects their SHA-256. None for a release of no files.
Result<std::optional<std::string>> release_statement_json(std::string_view bundle_json, std::string_view listing_json,
                                                         std::optional<std::string_view> entries_json,
                                                         std::string_view signing_key_hex);

// The documents of a release (ReleaseDocuments JSON: listing, bundle, state, statement
// texts) of the entries `entries_json` (in manifest order) as `request_json` (a
// ReleaseRequest) asks, signed with the key; with `walk_json` (the walk that found the
// entries, as release_folder_files_json or object_walk_json gave it), also its signed
// file state; with `prior_bundle_json`, continuing that release.
Result<std::string> release_documents_json(std::string_view request_json, std::string_view entries_json,
                                           std::string_view signing_key_hex, std::optional<std::string_view> walk_json,
                                           std::optional<std::string_view> prior_bundle_json);

// Releases the folder `folder` into the existing empty folder `out_folder` in one pass:
// walked, hashed on `num_threads`, its documents made and written there (FolderRelease
// JSON: counts, what was skipped, and what the bundle says). `previous_bundle_json` is
// the release this one continues; with the previous listing and file state too, roots
// the previous release vouches for are reused.
Result<std::string> release_folder_json(std::string_view folder, std::string_view out_folder,
                                        std::string_view request_json, std::string_view signing_key_hex,
                                        std::optional<uint64_t> num_threads,
                                        std::optional<std::string_view> previous_bundle_json,
                                        std::optional<std::string_view> previous_listing_json,
                                        std::optional<std::string_view> previous_state_json, bool sha256);

// The check of the folder `folder` against the in-toto statement `statement_text` (a
// bundle of envelope lines), as FolderReport JSON; `options_json` is a
// StatementCheckOptions record.
Result<std::string> verify_statement_folder_json(std::string_view folder, std::string_view statement_text,
                                                 std::string_view options_json, std::optional<uint64_t> num_threads);

// The listing entries a folder check hashes (JSON list): those the patterns select whose
// paths are safe to open.
Result<std::string> entries_to_check_json(std::string_view listing_json, std::span<const std::string_view> only);

// The entries' files checked beneath `folder` (FileChecks JSON), for a share of a check
// made on another machine.
Result<std::string> check_files_beneath_json(std::string_view folder, std::string_view entries_json,
                                             std::optional<uint64_t> num_threads);

// The entries judged against files read elsewhere (FoundFile JSON list), as FileChecks.
Result<std::string> check_found_files_json(std::string_view entries_json, std::string_view found_json);

// A document read strictly as the record `kind` names and written back in canonical
// form, so that what a caller reads of it is what the core would read: "bundle",
// "file_listing", "release_file_package", "compact_file_package", "delivery_proof_package",
// "key_handover", "key_handovers", "publish_envelope"
// (an envelope, or the one a bundle holds) or "proof_log_commitment" (a commitment, or
// the one a publish result holds).
Result<std::string> canonical_document_json(std::string_view kind, std::string_view text);

}  // namespace kestrum::api
