// A customer's check of a whole delivered folder against a release: the release is
// checked once (its signatures, checkpoint and log root, through the delivery proof of
// its listing), then every listed file (or those a pattern selects) against its entry,
// and the folder for files the listing does not name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "dataset/workflows.hpp"
#include "error.hpp"
#include "files/roots.hpp"
#include "json/fields.hpp"
#include "release/credentials_check.hpp"
#include "release/file_package.hpp"
#include "release/folder_check.hpp"
#include "release/key_handover.hpp"
#include "release/verdict.hpp"

namespace kestrum::release {

struct FolderVerifyOptions {
  std::optional<std::string> trusted_root;  // a checkpoint log root the customer trusts (hex)
  std::optional<std::string> trusted_key;   // or the publisher's key id the customer pinned (hex)
  std::vector<std::string> only;            // check only the listed files these patterns select
  std::optional<bool> allow_extra;          // files the listing does not name do not fail the check
  std::vector<std::string> exclude;         // folder paths never reported as extra (the release's own)
  std::optional<FileChecks> checked;        // the listed files checked elsewhere (on a cluster)
  std::optional<std::vector<std::string>> present;  // the folder's paths, for a folder that cannot be walked here
  std::vector<KeyHandover> handovers;       // the line's hand-overs, followed from the trusted key
  // The files' sidecar manifests as the C2PA SDK found them: asked for, the check also
  // judges every checked file's Content Credentials.
  std::optional<std::vector<CredentialsFound>> credentials;

  static constexpr std::string_view json_name = "FolderVerifyOptions";
  static constexpr bool json_refuses_unknown_keys = true;
  static constexpr auto json_fields() {
    using O = FolderVerifyOptions;
    using json::field;
    return std::tuple{field("trusted_root", &O::trusted_root), field("trusted_key", &O::trusted_key),
                      json::field_default_empty("only", &O::only),
                      field("allow_extra", &O::allow_extra), json::field_default_empty("exclude", &O::exclude),
                      field("checked", &O::checked), field("present", &O::present),
                      json::field_default_empty("handovers", &O::handovers),
                      json::field_omitted_when_absent("credentials", &O::credentials)};
  }
};

struct FolderReport {
  std::string subject;  // "DATASET VERSION"
  std::vector<StateRow> states;
  std::vector<std::string> reasons;
  uint64_t files_listed = 0;
  uint64_t files_checked = 0;
  uint64_t files_passed = 0;
  std::vector<FileCheck> files;        // every finding, by path
  std::vector<FileCheck> passed_over;  // release folders found in the folder and passed over
  TrustBasis trust;                    // what the check rested on
  bool verified = false;

  static constexpr std::string_view json_name = "FolderReport";
  static constexpr auto json_fields() {
    using R = FolderReport;
    using json::field;
    return std::tuple{field("subject", &R::subject),           field("states", &R::states),
                      field("reasons", &R::reasons),           field("files_listed", &R::files_listed),
                      field("files_checked", &R::files_checked), field("files_passed", &R::files_passed),
                      field("files", &R::files),               field("passed_over", &R::passed_over),
                      field("trust", &R::trust),               field("verified", &R::verified)};
  }
};

// The release itself checked, before any of its files: the listing's delivery proof
// against the log root trusted (the one given, or the one the pinned key vouches for).
struct ReleaseCheck {
  std::string subject;  // "DATASET VERSION"
  std::vector<StateRow> states;
  std::vector<std::string> reasons;
  TrustBasis trust;
  bool verified = false;

  static constexpr std::string_view json_name = "ReleaseCheck";
  static constexpr auto json_fields() {
    using R = ReleaseCheck;
    using json::field;
    return std::tuple{field("subject", &R::subject), field("states", &R::states), field("reasons", &R::reasons),
                      field("trust", &R::trust), field("verified", &R::verified)};
  }
};

// verify_release_folder for a release read from its files (bundle.json and files.json
// at those paths) without holding either: the bundle's source files are read past, and
// the listing, when its paths are in byte order as a release writes them, is read
// beside one walk of the folder in that order. Options that name files checked
// elsewhere, a folder's paths or credentials, and listings in another order, take the
// whole-text check.
Result<FolderReport> verify_release_folder_files(std::string_view root, const std::string& bundle_path,
                                                 const std::string& listing_path, const FolderVerifyOptions& options,
                                                 FileThreads threads);

// Checks the release of `bundle` and its listing text against what `options` trusts (a
// log root, a pinned key, or both). Trusting nothing is an error: nothing could be
// verified.
// `head` is the listing's line and version, read from `listing_text`.
Result<ReleaseCheck> check_release(const dataset::DatasetProvenanceBundle& bundle, std::string_view listing_text,
                                   const FileListing& head, const FolderVerifyOptions& options);
// The same for a listing read as a stream, by its digests.
Result<ReleaseCheck> check_release(const dataset::DatasetProvenanceBundle& bundle, const ListingDigest& listing,
                                   const FileListing& head, const FolderVerifyOptions& options);

// The listing entries a check hashes: those `only` selects whose paths are safe to open.
// A pattern that selects no listed file is an error naming it.
Result<std::vector<ListingEntry>> entries_to_check(const FileListing& listing,
                                                   const std::vector<std::string>& only);
Result<std::vector<ListingEntry>> entries_to_check(std::string_view listing_text,
                                                   const std::vector<std::string>& only);

// Checks the folder `root` against the release of `bundle` and its listing text: the
// release first, and only when it verified, its files (a listing that is not trusted is
// never compared with anything), and with `options.credentials`, the Content Credentials
// of every file that matched its entry (a release whose selected files have none is
// refused: there would be nothing to judge). An unreadable bundle, listing or folder, a selection
// that selects nothing, or trusting nothing is an error; every finding is a state, a
// reason or a file line.
Result<FolderReport> verify_release_folder(std::string_view root, const dataset::DatasetProvenanceBundle& bundle,
                                           std::string_view listing_text, const FolderVerifyOptions& options,
                                           FileThreads threads);

// What a found file (or a failure to read it) means against its entry, for files read
// elsewhere (from URLs): `found` holds, per path, an entry as hashed or a failure text.
struct FoundFile {
  std::string source_uri;
  std::optional<std::string> content_hash;
  uint64_t byte_length = 0;
  std::optional<std::string> failure;  // "missing", or why it could not be read

  static constexpr std::string_view json_name = "FoundFile";
  static constexpr auto json_fields() {
    using F = FoundFile;
    using json::field;
    return std::tuple{field("source_uri", &F::source_uri), field("content_hash", &F::content_hash),
                      field("byte_length", &F::byte_length), field("failure", &F::failure)};
  }
};
FileChecks check_found_files(const std::vector<ListingEntry>& entries, const std::vector<FoundFile>& found);

}  // namespace kestrum::release
