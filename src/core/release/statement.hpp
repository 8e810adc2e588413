// A release in the ecosystem's attestation format: an in-toto Statement (v1) in a DSSE
// envelope, signed with the release's key. Its subjects are the listed files (name: the
// path in the listing; digest: the BLAKE3 content root, and the SHA-256 when the release
// computed it) and its predicate names the release: dataset, version, checkpoint, log
// root, listing and the release it continues. A customer holding only the statement and
// the publisher's key can check a delivered folder against it.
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
#include "release/folder_verify.hpp"
#include "release/key_handover.hpp"
#include "release/listing.hpp"
#include "statement/intoto.hpp"

namespace kestrum::release {

// The predicate type of a kestrum release statement, and the statement's file name in a
// release folder (an in-toto bundle: one envelope per line).
inline constexpr std::string_view kReleasePredicateType = "https://kestrum.dev/release/v1";
inline constexpr std::string_view kStatementName = "release.intoto.jsonl";

struct ReleasePredicate {
  std::string checkpoint_log_root;       // the log root the checkpoint commits to (hex)
  std::string checkpoint_manifest_hash;  // of the checkpoint manifest (hex)
  std::string checkpoint_ref;            // "checkpoint://DATASET/VERSION/release"
  std::string dataset_id;
  std::string dataset_version;
  std::string issued_at;                 // RFC 3339, the release's time
  statement::ResourceDescriptor listing;  // files.json and its content root
  std::optional<std::string> previous_checkpoint_ref;  // the release this one continues

  static constexpr std::string_view json_name = "ReleasePredicate";
  static constexpr auto json_fields() {
    using P = ReleasePredicate;
    using json::field;
    return std::tuple{field("checkpointLogRoot", &P::checkpoint_log_root),
                      field("checkpointManifestHash", &P::checkpoint_manifest_hash),
                      field("checkpointRef", &P::checkpoint_ref),
                      field("datasetId", &P::dataset_id),
                      field("datasetVersion", &P::dataset_version),
                      field("issuedAt", &P::issued_at),
                      field("listing", &P::listing),
                      json::field_omitted_when_absent("previousCheckpointRef", &P::previous_checkpoint_ref)};
  }
};

using ReleaseStatement = statement::Statement<ReleasePredicate>;

// What the statement of the release of `bundle` says of it; `listing_root` is its
// listing's content root (hex).
ReleasePredicate release_predicate(const dataset::DatasetProvenanceBundle& bundle, const std::string& listing_root);

// The statement line of the release of `bundle` and its listing text (the envelope's
// JSON and a newline), signed with the release's key. With `digested` (the entries the
// listing was written from, in its order), subjects carry the SHA-256 they hold: all of
// them or none. Nothing for a release of no files (a statement needs a subject).
// Validation errors under "write release statement": a listing the bundle does not
// publish, a key that did not sign the release, digests of other files.
Result<std::optional<std::string>> release_statement_line(const dataset::DatasetProvenanceBundle& bundle,
                                                          std::string_view listing_text,
                                                          const std::vector<DigestedEntry>* digested,
                                                          std::string_view signing_key_hex);
// The same for a listing already read from `listing_text` (or written as it).
Result<std::optional<std::string>> release_statement_line(const dataset::DatasetProvenanceBundle& bundle,
                                                          const FileListing& listing, std::string_view listing_text,
                                                          const std::vector<DigestedEntry>* digested,
                                                          std::string_view signing_key_hex);

struct StatementCheckOptions {
  std::string trusted_key;             // the publisher's key id the customer pinned
  std::vector<KeyHandover> handovers;  // the line's hand-overs, followed from it
  std::vector<std::string> only;       // check only the subjects these patterns select
  std::optional<bool> allow_extra;     // files no subject names do not fail the check
  std::vector<std::string> exclude;    // folder paths never reported as extra
  std::optional<bool> sha256;          // check SHA-256 too where a subject has both digests

  static constexpr std::string_view json_name = "StatementCheckOptions";
  static constexpr bool json_refuses_unknown_keys = true;
  static constexpr auto json_fields() {
    using O = StatementCheckOptions;
    using json::field;
    using json::field_default_empty;
    return std::tuple{field("trusted_key", &O::trusted_key), field_default_empty("handovers", &O::handovers),
                      field_default_empty("only", &O::only), field("allow_extra", &O::allow_extra),
                      field_default_empty("exclude", &O::exclude), field("sha256", &O::sha256)};
  }
};

// Checks the folder `root` against the statement in `bundle_text` (an in-toto bundle:
// JSON lines; lines that are no in-toto envelope, or that no trusted key signed, are
// passed over) signed by the pinned key, or by a key its hand-overs reach at the
// release's time. Exactly one statement must be so signed. Each subject's file is opened
// beneath the folder and hashed (BLAKE3 where the subject has it; SHA-256 where it has
// only that, or when asked), and the folder is walked for files no subject names.
Result<FolderReport> verify_statement_folder(std::string_view root, std::string_view bundle_text,
                                             const StatementCheckOptions& options, FileThreads threads);

}  // namespace kestrum::release
