// The module's functions, each declared once: its core function, its name and its
// parameters. The registration order is the order of `register_functions`.
#include "functions.hpp"

#include "api/content.hpp"
#include "api/credentials.hpp"
#include "api/dataset.hpp"
#include "api/envelopes.hpp"
#include "api/hashing.hpp"
#include "api/keys.hpp"
#include "api/manifests.hpp"
#include "api/output.hpp"
#include "api/ranges.hpp"
#include "api/release.hpp"
#include "declare.hpp"

namespace kestrum::py {

namespace {

using arg::Buffer;
using arg::Bytes;
using arg::ByteSeqs;
using arg::Flag;
using arg::OptText;
using arg::OptU64;
using arg::Text;
using arg::TextList;
using arg::U64;

// Dataset releases.
inline constexpr auto build_dataset_bootstrap_bundle_json =
    function<api::build_dataset_bootstrap_bundle_json>("build_dataset_bootstrap_bundle_json", param<Text>("input_json"))
        .unlocked()
        .describe(
            "The signed bundle of a dataset's first release, from its input (JSON): source manifest, "
            "transform and publish envelopes, checkpoint. Returns the bundle's JSON text.");
// The string is the name Python callers see, while the variable name is what `register_functions`
// lists, so a rename has to touch both. `input_json` carries the prior bundle's name inside its
// text, which is why this declaration has the same single parameter as the bootstrap one.
inline constexpr auto build_dataset_incremental_bundle_json =
    function<api::build_dataset_incremental_bundle_json>("build_dataset_incremental_bundle_json",
                                                         param<Text>("input_json"))
        .unlocked()
        .describe(
            "The signed bundle of a release that continues an earlier one (its input names the prior bundle, "
            "whose checkpoint it chains to). Returns the bundle's JSON text.");
// Two documents go in as separate texts: the bundle, and a range proof package made beforehand,
// for instance by full_root_proof_package_json for a whole file. Both are `Text`, so swapping them
// passes argument conversion and the mistake can surface only in the core.
inline constexpr auto build_dataset_delivery_proof_package_json =
    function<api::build_dataset_delivery_proof_package_json>("build_dataset_delivery_proof_package_json",
                                                             param<Text>("bundle_json"),
                                                             param<Text>("range_proof_package_json"))
        .unlocked()
        .describe(
            "A delivery proof package of one artifact of a dataset bundle, with its range proof package. "
            "Returns the package's JSON text.");

// Hashing and content.
inline constexpr auto blake3_hash =
    function<api::blake3_hash>("blake3_hash", param<Bytes>("data")).unlocked(kUnlockFrom)
        .describe(
            "The BLAKE3 hash of `data` (32 bytes): the content root of a file holding these bytes.");
// `num_threads` is a plain `U64` here, not `OptU64` as in the file functions below: None is no way
// to ask for every core, and a number has to be given. The thread count changes how the work is
// split, not the result.
inline constexpr auto blake3_hash_mt =
    function<api::blake3_hash_mt>("blake3_hash_mt", param<Bytes>("data"), param<U64>("num_threads"))
        .unlocked(kUnlockFrom)
        .describe(
            "The BLAKE3 hash of `data` on up to `num_threads` threads (the same bytes as blake3_hash).");
// `num_threads` accepts None but has no default text, and a parameter without one is required. A
// call with just `path` and `chunk_size` therefore ends in a TypeError; the caller writes None to
// mean every core. Adding a default later keeps old calls working, removing one breaks them.
inline constexpr auto blake3_content_root =
    function<api::blake3_content_root>("blake3_content_root", param<Text>("path"), param<U64>("chunk_size"),
                                       param<OptU64>("num_threads"))
        .unlocked()
        .describe(
            "The content root of the file at `path` (32 bytes), read in chunks of `chunk_size` on "
            "`num_threads` threads (None: every core).");
// All six parameters are required, the four that accept None included, since none has a default
// text. full_root_proof_package_json takes the same six in the same order with the last four
// optional, so positional arguments can be carried from one to the other, but omissions cannot.
inline constexpr auto content_descriptor_json =
    function<api::content_descriptor_json>("content_descriptor_json", param<Text>("path"), param<U64>("chunk_size"),
                                           param<OptU64>("num_threads"), param<OptText>("artifact_id"),
                                           param<OptText>("media_type"), param<OptText>("created_at"))
        .unlocked()
        .describe(
            "The content descriptor (JSON) of the file at `path`: its BLAKE3 content root and its SHA-256 "
            "hard binding from one read, its size, media type and creation time (None: the epoch, for "
            "reproducible output).");
// With only `path` and `chunk_size` given, slots 0 and 1 are filled and slots 2 to 5 stay null in
// `Args`. The text "None" both marks a parameter as omissible and is what the text signature
// shows, so it has to agree with how a null slot is read.
inline constexpr auto full_root_proof_package_json =
    function<api::full_root_proof_package_json>(
        "full_root_proof_package_json", param<Text>("path"), param<U64>("chunk_size"),
        param<OptU64>("num_threads", "None"), param<OptText>("artifact_id", "None"),
        param<OptText>("media_type", "None"), param<OptText>("created_at", "None"))
        .unlocked()
        .describe(
            "A range proof package covering the whole file at `path`: its descriptor and the proof of its "
            "content root.");
// The package comes first and the file second, the reverse of the order in which they are made.
// Success is the returned root and not a bare truth value, so a caller can compare the 32 bytes
// with a root obtained elsewhere.
inline constexpr auto verify_full_root_proof_package_json =
    function<api::verify_full_root_proof_package_json>("verify_full_root_proof_package_json",
                                                       param<Text>("range_proof_package_json"), param<Text>("path"))
        .unlocked()
        .describe(
            "Checks the file at `path` against a whole-file proof package; returns the verified content root "
            "(32 bytes) or raises ValueError saying what differs.");

// Checkpoints and delivery proofs.
inline constexpr auto build_checkpoint_manifest_json =
    function<api::build_checkpoint_manifest_json>(
        "build_checkpoint_manifest_json", param<Text>("checkpoint_id"), param<Text>("checkpoint_time_window"),
        param<Text>("published_artifacts_json"), param<TextList>("lineage_refs"),
        param<TextList>("checkpoint_signature_bundle"), param<OptText>("prior_checkpoint_ref"))
        .unlocked(kUnlockFrom)
        .describe(
            "A signed checkpoint manifest committing to `published_artifacts_json` (a Merkle log root over "
            "them), chained to `prior_checkpoint_ref` when given.");
// `prior_checkpoint_ref` has to be passed even for a first checkpoint, as None, so a caller cannot
// forget the chaining by leaving it out. The signatures arrive as a list of texts in
// `checkpoint_signature_bundle`; there is no signing key among the parameters.
inline constexpr auto build_delivery_proof_package_json =
    function<api::build_delivery_proof_package_json>(
        "build_delivery_proof_package_json", param<Text>("range_proof_package_json"),
        param<Text>("checkpoint_manifest_json"), param<TextList>("lineage_envelopes"),
        param<TextList>("signature_bundle"))
        .unlocked()
        .describe(
            "A delivery proof package: a range proof package, the checkpoint that commits to its artifact, "
            "the lineage envelopes and the signatures.");
// Both optional inputs default to None, so a call with the package alone is accepted by argument
// matching. Without `artifact_path` no delivered file takes part in the check; callers who need
// the file itself checked must pass it.
inline constexpr auto verify_delivery_proof_package_json =
    function<api::verify_delivery_proof_package_json>(
        "verify_delivery_proof_package_json", param<Text>("delivery_proof_package_json"),
        param<OptText>("artifact_path", "None"), param<OptText>("trusted_checkpoint_log_root_hex", "None"))
        .unlocked()
        .describe(
            "Checks a delivery proof package (and the artifact at `artifact_path`, when given) against a "
            "trusted checkpoint log root; raises ValueError on the first failure.");
// Keep the parameters identical to those of verify_delivery_proof_package_json: the two differ in
// how the outcome is told, not in what is asked. A caller of this one must read the states in the
// JSON, because a normal return does not mean that the check passed.
inline constexpr auto verify_delivery_proof_package_report_json =
    function<api::verify_delivery_proof_package_report_json>(
        "verify_delivery_proof_package_report_json", param<Text>("delivery_proof_package_json"),
        param<OptText>("artifact_path", "None"), param<OptText>("trusted_checkpoint_log_root_hex", "None"))
        .unlocked()
        .describe(
            "The same check as verify_delivery_proof_package_json, as a report (JSON): each area's state and "
            "the reasons of failures, instead of an exception.");

// File roots and batches.
inline constexpr auto blake3_hash_file_root =
    function<api::blake3_hash_file_root>("blake3_hash_file_root", param<Text>("path"), param<U64>("chunk_size"),
                                         param<OptU64>("num_threads"))
        .unlocked()
        .describe(
            "The content root of the file at `path` (32 bytes, what b3sum prints in hex), read in chunks of "
            "`chunk_size` on `num_threads` threads. The file is opened without following a symbolic link in "
            "its last part.");
// `ByteSeqs` accepts more than `bytes` objects: a `bytes` element is read in place and kept alive
// for the call, while another sequence of integers 0 to 255, such as [1, 2, 255], is first copied
// into storage. Large inputs are therefore cheapest as `bytes`. Results keep the input order
// whatever thread finishes first.
inline constexpr auto batch_blake3_hash =
    function<api::batch_blake3_hash>("batch_blake3_hash", param<ByteSeqs>("chunks"), param<OptU64>("num_threads"))
        .unlocked(kUnlockFrom)
        .describe(
            "The BLAKE3 hash of each byte sequence of `chunks`, in order, on up to `num_threads` threads.");
// The paths are a list of texts and one `chunk_size` holds for the whole batch. `num_threads` is
// the bound for the batch as a whole, not for each file, so a long list does not multiply the
// threads. It is required, with None accepted.
inline constexpr auto batch_blake3_hash_file_roots =
    function<api::batch_blake3_hash_file_roots>("batch_blake3_hash_file_roots", param<TextList>("paths"),
                                                param<U64>("chunk_size"), param<OptU64>("num_threads"))
        .unlocked()
        .describe(
            "The content root of each file of `paths`, in order, several files at a time on up to "
            "`num_threads` threads.");

// Envelopes.
inline constexpr auto key_id_from_signing_key_hex =
    function<api::key_id_from_signing_key_hex>("key_id_from_signing_key_hex", param<Text>("signing_key_hex"))
        .unlocked()
        .describe(
            "The key id (the Ed25519 public key, 64 hex digits) of a signing key given as 64 hex digits, or as "
            "the pkcs11: URI of a token key (opened here, and kept open for the process). Every function "
            "that takes `signing_key_hex` takes either.");
// `signed_at` comes from the caller as text and sits beside the key, as in the transform and
// publish builders below. Passing the time in lets the same input be built again with the same
// stated time instead of taking on the moment of the call.
inline constexpr auto build_capture_envelope_json =
    function<api::build_capture_envelope_json>("build_capture_envelope_json", param<Text>("session_input_json"),
                                               param<Text>("messages_json"), param<Text>("signer_id"),
                                               param<Text>("signing_key_hex"), param<Text>("signed_at"))
        .unlocked()
        .describe(
            "A capture envelope of a recording session and its messages, signed with the key as `signer_id` "
            "at `signed_at`.");
// The last three parameters, `signer_id`, `signing_key_hex` and `signed_at`, keep the order they
// have in the capture and publish builders. All are `Text`, so a different order here would not be
// caught by conversion: a signer name would simply arrive where the key is expected.
inline constexpr auto build_transform_envelope_json =
    function<api::build_transform_envelope_json>("build_transform_envelope_json", param<Text>("transform_input_json"),
                                                 param<Text>("signer_id"), param<Text>("signing_key_hex"),
                                                 param<Text>("signed_at"))
        .unlocked()
        .describe(
            "A transform envelope (inputs, outputs, the transform and its parameters), signed with the key as "
            "`signer_id` at `signed_at`.");
// Inputs travel as one JSON text, so a new field of a publish record needs no new parameter and
// leaves the Python signature as it is. The signing arguments stay outside that text, which keeps
// the key out of the document that describes the publication.
inline constexpr auto build_publish_envelope_json =
    function<api::build_publish_envelope_json>("build_publish_envelope_json", param<Text>("publish_input_json"),
                                               param<Text>("signer_id"), param<Text>("signing_key_hex"),
                                               param<Text>("signed_at"))
        .unlocked()
        .describe(
            "A publish envelope (what was published, under which checkpoint), signed with the key as "
            "`signer_id` at `signed_at`.");
// Both `mode` and the trust policy are required, so there is no silent default for how strict the
// check is. The outcome is a report: a caller has to look into the returned JSON and must not take
// the absence of an exception for a valid signature.
inline constexpr auto verify_publish_envelope_json =
    function<api::verify_publish_envelope_json>("verify_publish_envelope_json", param<Text>("publish_envelope_json"),
                                                param<Text>("mode"), param<Text>("trust_policy_json"))
        .unlocked()
        .describe(
            "Checks a publish envelope's signatures against a trust policy (JSON: allowed keys, required "
            "signatures) in `mode`; returns a report (JSON).");

// Source manifests.
inline constexpr auto compute_source_root_hash_json =
    function<api::compute_source_root_hash_json>("compute_source_root_hash_json", param<Text>("source_files_json"))
        .unlocked(kUnlockFrom)
        .describe(
            "The source root (hex) of source entries (JSON list of source_uri, content_hash, byte_length, "
            "observed_mtime), in their order.");
// This works on the manifest text alone: no folder or path is passed, so it tells whether the
// manifest agrees with itself, not whether the files on disk still match it. Like
// compute_source_root_hash_json it is unlocked with `kUnlockFrom`, as its work is in memory and
// grows with the text.
inline constexpr auto validate_source_manifest_json =
    function<api::validate_source_manifest_json>("validate_source_manifest_json", param<Text>("manifest_json"))
        .unlocked(kUnlockFrom)
        .describe(
            "Checks a source manifest (its entries, counts and source root); raises ValueError naming the "
            "first fault.");

// Verified ranges.
inline constexpr auto bao_outboard_file =
    function<api::bao_outboard_file>("bao_outboard_file", param<Text>("path"), param<Text>("outboard_path"),
                                     param<OptU64>("num_threads", "None"))
        .unlocked()
        .describe(
            "Writes the Bao outboard of the file at `path` to `outboard_path` (1/16 of the file's size) and "
            "returns the file's content root (32 bytes).");
// The outboard is worth writing when several ranges of one file will be proved, since
// bao_range_proof_package_json can take its path and need not compute it again. At 1/16 of the
// size, a 1 GiB file needs about 64 MiB of room at `outboard_path`.
inline constexpr auto bao_range_proof_package_json =
    function<api::bao_range_proof_package_json>(
        "bao_range_proof_package_json", param<Text>("content_descriptor_json"), param<Text>("path"),
        param<U64>("start"), param<U64>("end"), param<OptText>("outboard_path", "None"),
        param<OptU64>("num_threads", "None"))
        .unlocked()
        .describe(
            "A proof package of bytes `start` to `end` of the file at `path` against its content root (from "
            "`content_descriptor_json`): the range's chunks and the Bao proof of them, a few KiB whatever the "
            "file's size. The outboard is computed into a temporary file unless given.");
// First of two steps for a file that is not on this machine: the caller fetches the spans named
// here, then hands them to bao_range_proof_package_from_reads_json with the same `start` and
// `end`. The input is three numbers and no file is named, and the declaration has no `unlocked`,
// unlike its neighbours.
inline constexpr auto bao_range_reads_json = function<api::bao_range_reads_json>(
    "bao_range_reads_json", param<U64>("byte_length"), param<U64>("start"), param<U64>("end"))
        .describe(
            "What a range proof needs to read of a file of `byte_length` bytes for bytes `start` to `end`: "
            "one run of the file and the outboard's spans (JSON), for proofs cut from objects with ranged "
            "reads.");
// Second step after bao_range_reads_json. `input` and `outboard_parents` are `Buffer` parameters,
// so bytes-like objects such as a bytearray filled by ranged reads can be passed without a
// conversion to `bytes`. They are held until the call ends, so a bytearray cannot be resized while
// the core reads it.
inline constexpr auto bao_range_proof_package_from_reads_json =
    function<api::bao_range_proof_package_from_reads_json>(
        "bao_range_proof_package_from_reads_json", param<Text>("content_descriptor_json"), param<U64>("start"),
        param<U64>("end"), param<Buffer>("input"), param<Buffer>("outboard_parents"))
        .unlocked()
        .describe(
            "A range proof package from what bao_range_reads_json said to read: the file's `input` run and "
            "the outboard's `outboard_parents`.");
// `range_bytes` is the delivered data itself, taken as a `Buffer`, so no path is involved and the
// range can come straight from a download. Compare the returned root with one that is already
// trusted: a package proves its bytes against the root it names, not that this root is the wanted
// one.
inline constexpr auto verify_bao_range_proof_package_json =
    function<api::verify_bao_range_proof_package_json>("verify_bao_range_proof_package_json",
                                                       param<Text>("range_proof_package_json"),
                                                       param<Buffer>("range_bytes"))
        .unlocked()
        .describe(
            "Checks `range_bytes` against a range proof package; returns the content root it proves (32 "
            "bytes) or raises ValueError.");

// Releases: folders, listings, file packages and their checks, strict documents.
inline constexpr auto release_folder_files_json =
    function<api::release_folder_files_json>("release_folder_files_json", param<Text>("folder"),
                                             param<OptU64>("num_threads", "None"),
                                             param<OptText>("previous_bundle_json", "None"),
                                             param<OptText>("previous_listing_json", "None"),
                                             param<OptText>("previous_state_json", "None"),
                                             param<Flag>("sha256", "False"))
        .unlocked()
        .describe(
            "Walks the folder (never following a symbolic link) and hashes every regular file, reusing the "
            "roots a previous release's signed file state vouches for; returns the source entries, what was "
            "skipped and reused, and the walk (JSON).");
// Closes the loop of reuse: `folder_files_json` is the result of release_folder_files_json, and
// the text returned here is what the next release passes as `previous_state_json`. It is signed
// because the next release takes roots from it without reading those files again.
inline constexpr auto release_state_json =
    function<api::release_state_json>("release_state_json", param<Text>("listing_json"),
                                      param<Text>("folder_files_json"), param<Text>("signing_key_hex"),
                                      param<Text>("signed_at"))
        .unlocked()
        .describe(
            "The signed file state of a release's walk: each file's metadata with its root, which the next "
            "release reuses roots from.");
// The counterpart for buckets of the reuse in release_folder_files_json. There the three previous
// documents may be omitted, as a first release has none; here they are required, because without
// them there is nothing to reuse and no reason to call. `sha256` alone may be left out.
inline constexpr auto reusable_objects_json =
    function<api::reusable_objects_json>("reusable_objects_json", param<Text>("objects_json"),
                                         param<Text>("previous_bundle_json"), param<Text>("previous_listing_json"),
                                         param<Text>("previous_state_json"), param<Flag>("sha256", "False"))
        .unlocked()
        .describe(
            "The entries of `objects_json` (bucket objects with their ETags, versions, sizes and times) that "
            "a previous release's signed file state vouches for, taken from its listing.");
// Takes no signing key and returns text, so it prepares the walk and signs nothing. A bucket has
// no folder walk of its own, and this puts its objects into the form that the signing of a file
// state starts from.
inline constexpr auto object_walk_json =
    function<api::object_walk_json>("object_walk_json", param<Text>("walk_json")).unlocked()
        .describe(
            "The walk of a bucket's objects (JSON) as a release's file state is signed from.");
// `to_key_id` accepts None but is required, so that ending a release line has to be written out
// and cannot happen by a forgotten argument. `handovers_json` may be omitted. `effective_from` and
// `handed_over_at` are separate texts because a hand-over can be signed at one time and take
// effect at another.
inline constexpr auto key_handover_json =
    function<api::key_handover_json>("key_handover_json", param<Text>("bundle_json"), param<Text>("signing_key_hex"),
                                     param<OptText>("to_key_id"), param<Text>("effective_from"),
                                     param<Text>("handed_over_at"), param<OptText>("handovers_json", "None"))
        .unlocked()
        .describe(
            "A hand-over of a release line from the key that signs `bundle_json` to `to_key_id` (None: the "
            "line ends), from `effective_from` on, signed at `handed_over_at`.");
// Needed before a bundle is built when the key has changed since the previous release. It takes
// the previous bundle, all the hand-overs and the present signing key together, since a gap
// anywhere between the two keys would leave the new release unconnected to the old one.
inline constexpr auto key_line_json =
    function<api::key_line_json>("key_line_json", param<Text>("previous_bundle_json"), param<Text>("handovers_json"),
                                 param<Text>("signing_key_hex"), param<Text>("dataset_id"),
                                 param<Text>("dataset_version"), param<Text>("issued_at"))
        .unlocked()
        .describe(
            "The hand-overs a new release carries and the keys its bundle allows: checks the whole line from "
            "the previous release's key to the signing key.");
// For files already chosen by name, where release_folder_files_json would walk the whole folder.
// Names are given relative to `folder` and opened step by step beneath it, so a symbolic link in
// the middle of a path is not followed either, not just one in the last part.
inline constexpr auto hash_files_beneath_json =
    function<api::hash_files_beneath_json>("hash_files_beneath_json", param<Text>("folder"),
                                           param<TextList>("relative_paths"), param<OptU64>("num_threads", "None"),
                                           param<Flag>("sha256", "False"))
        .unlocked()
        .describe(
            "The source entries (JSON) of `relative_paths` under `folder`, each opened beneath it name by "
            "name without following a symbolic link.");
// `entries_json` accepts None but must be passed. It matters for the content: the listing is
// enough for the BLAKE3 roots, while a SHA-256 appears for a file only when its entry holds one,
// so a caller who passes None should not expect the second digest.
inline constexpr auto release_statement_json =
    function<api::release_statement_json>("release_statement_json", param<Text>("bundle_json"),
                                          param<Text>("listing_json"), param<OptText>("entries_json"),
                                          param<Text>("signing_key_hex"))
        .unlocked()
        .describe(
            "The release's in-toto statement (a DSSE envelope line) naming each file with its BLAKE3 root, "
            "and its SHA-256 when the entries hold one.");
// Needs the source entries ready made and names no folder, so it also serves files hashed
// elsewhere, such as bucket objects. Leaving out `prior_bundle_json` passes no earlier release to
// continue, and leaving out `walk_json` passes no walk for the file state.
inline constexpr auto release_documents_json =
    function<api::release_documents_json>("release_documents_json", param<Text>("request_json"),
                                          param<Text>("entries_json"), param<Text>("signing_key_hex"),
                                          param<OptText>("walk_json", "None"), param<OptText>("prior_bundle_json", "None"))
        .unlocked()
        .describe(
            "Every document of a release (listing, bundle, statement, file state, report rows) from its "
            "request and its source entries (JSON).");
// Does in one call what release_folder_files_json and release_documents_json do apart. It has nine
// parameters, of which four are required; `Args` has twelve slots, so at most three more can be
// added here before that array has to grow.
inline constexpr auto release_folder_json =
    function<api::release_folder_json>("release_folder_json", param<Text>("folder"), param<Text>("out_folder"),
                                       param<Text>("request_json"), param<Text>("signing_key_hex"),
                                       param<OptU64>("num_threads", "None"),
                                       param<OptText>("previous_bundle_json", "None"),
                                       param<OptText>("previous_listing_json", "None"),
                                       param<OptText>("previous_state_json", "None"), param<Flag>("sha256", "False"))
        .unlocked()
        .describe(
            "Releases the folder in one pass: walked, hashed (reusing what the previous release vouches for) "
            "and its documents written into `out_folder`; returns what was done (JSON).");
// Works from the signed statement alone, with no bundle or listing passed, for a receiver who has
// just the folder and that one document. The pinned key comes from `options_json`, on the caller's
// side, since a key taken from the statement would vouch for itself.
inline constexpr auto verify_statement_folder_json =
    function<api::verify_statement_folder_json>("verify_statement_folder_json", param<Text>("folder"),
                                                param<Text>("statement_text"), param<Text>("options_json"),
                                                param<OptU64>("num_threads", "None"))
        .unlocked()
        .describe(
            "Checks a delivered folder against a release's in-toto statement signed by the pinned key of "
            "`options_json`; returns the report (JSON).");
// Makes the listing that the later calls take as `listing_json`. The dataset id and version are
// passed beside the entries and become part of the document, so a listing belongs to one version
// of one dataset even where two versions hold the same files.
inline constexpr auto file_listing_json =
    function<api::file_listing_json>("file_listing_json", param<Text>("dataset_id"), param<Text>("dataset_version"),
                                     param<Text>("source_files_json"))
        .unlocked(kUnlockFrom)
        .describe(
            "The file listing (JSON) of a release: every file's path, content root and size, for `dataset_id` "
            "`dataset_version`.");
// The two optional texts change what the package covers: without `range_proof_package_json` it is
// for the whole listed file, with it for that range. `source_uri` selects the file by the name it
// has in the listing, not by a path on this disk.
inline constexpr auto release_file_package_json =
    function<api::release_file_package_json>("release_file_package_json", param<Text>("bundle_json"),
                                             param<Text>("listing_json"), param<Text>("source_uri"),
                                             param<OptText>("range_proof_package_json", "None"),
                                             param<OptText>("handovers_json", "None"))
        .unlocked()
        .describe(
            "The proof package of the listed file `source_uri` of a release (its bundle and listing), or of a "
            "range of it with `range_proof_package_json`; carries the line's key hand-overs when given.");
// Takes many files in one call, so the bundle and listing are passed across once instead of once
// for each file as with release_file_package_json. For a listed path a/b.txt the output is
// a/b.txt.proof.json under `folder`. The result is a count, not the packages.
inline constexpr auto write_release_file_packages =
    function<api::write_release_file_packages>("write_release_file_packages", param<Text>("bundle_json"),
                                               param<Text>("listing_json"), param<TextList>("source_uris"),
                                               param<Text>("folder"), param<OptText>("handovers_json", "None"))
        .unlocked()
        .describe(
            "Writes the package of each listed file of `source_uris` into `folder` (FOLDER/PATH.proof.json); "
            "returns how many.");
// Just `package_json` is required, and the other five default to None, so a caller can ask without
// naming any trust at all. What the verdict then rests on is told in the report, which is why the
// JSON has to be read and a normal return is not a pass.
inline constexpr auto verify_package_report_json =
    function<api::verify_package_report_json>(
        "verify_package_report_json", param<Text>("package_json"), param<OptText>("artifact_path", "None"),
        param<OptText>("trusted_checkpoint_log_root_hex", "None"), param<OptText>("trusted_key", "None"),
        param<OptU64>("num_threads", "None"), param<OptText>("credentials_json", "None"))
        .unlocked()
        .describe(
            "Checks a package (and the delivered file at `artifact_path`, when given) against a trusted log "
            "root or a pinned key; returns the report (JSON): each area's state and note, the reasons, what "
            "the verdict rests on. With `credentials_json` (the file's sidecar C2PA manifest as the SDK "
            "found it: its BLAKE3 hash, validation state and failure codes), its Content Credentials too.");
// Call this before verify_package_report_measured_json when the file is not on this disk: the
// answer says how much to fetch, which for a range can be far less than the file. It reads just
// the package text and, like bao_range_reads_json, is declared without `unlocked`.
inline constexpr auto delivered_artifact_needs_json = function<api::delivered_artifact_needs_json>(
    "delivered_artifact_needs_json", param<Text>("package_json"))
        .describe(
            "What checking a package needs of the delivered file (JSON): a range's offsets, the whole bytes, "
            "or only its content root.");
// `artifact_bytes` is a required `Buffer`, so a caller who measured the file elsewhere and has
// just its content root still passes an object there, such as b"". delivered_artifact_needs_json
// tells which of the two forms a package calls for.
inline constexpr auto verify_package_report_measured_json =
    function<api::verify_package_report_measured_json>(
        "verify_package_report_measured_json", param<Text>("package_json"), param<Text>("artifact_json"),
        param<Buffer>("artifact_bytes"), param<OptText>("trusted_checkpoint_log_root_hex", "None"),
        param<OptText>("trusted_key", "None"))
        .unlocked()
        .describe(
            "The check of verify_package_report_json for a file measured elsewhere (`artifact_json`: name, "
            "length, content root) or given as `artifact_bytes`.");
// The release is checked before the files because the listing is what the files are compared with:
// hashing a folder against a listing nobody vouches for would prove nothing. Files that are
// present but not listed are reported too, so an added file does not pass unnoticed.
inline constexpr auto verify_release_folder_json =
    function<api::verify_release_folder_json>("verify_release_folder_json", param<Text>("folder"),
                                              param<Text>("bundle_json"), param<Text>("listing_json"),
                                              param<Text>("options_json"), param<OptU64>("num_threads", "None"))
        .unlocked()
        .describe(
            "Checks a delivered folder against a release (bundle and listing): the release first, against the "
            "trust of `options_json`, then every listed file and files not listed. Returns the report (JSON).");
// Lets a later release continue a large one without loading its file list. The file count and root
// stay, so the reduced bundle still commits to the same files. Unlike most bundle parameters here,
// the argument is a path and not JSON text, as the reading has to be a stream.
inline constexpr auto bundle_without_files_json =
    function<api::bundle_without_files_json>("bundle_without_files_json", param<Text>("path"))
        .unlocked()
        .describe(
            "The bundle in the file `path` without its source manifest's files (their count and root kept), as "
            "canonical JSON, read as a stream: what a release that continues it needs of it.");
// All eight parameters are required, the flags `reuse` and `sha256` included, unlike in
// release_folder_json, where `sha256` may be omitted. `previous_folder` takes the place of three
// separate document texts. Verification comes before reuse, since a root from an unverified state
// would enter the new release without its file being read.
inline constexpr auto continue_release_folder_json =
    function<api::continue_release_folder_json>(
        "continue_release_folder_json", param<Text>("folder"), param<Text>("out_folder"), param<Text>("request_json"),
        param<Text>("signing_key_hex"), param<OptU64>("num_threads"), param<Text>("previous_folder"),
        param<Flag>("reuse"), param<Flag>("sha256"))
        .unlocked()
        .describe(
            "release_folder_json continuing the release in `previous_folder`, whose documents are read as streams "
            "(none held whole); with `reuse`, the roots its file state vouches for are reused once it verified.");
// An empty `only` list selects every file, so a caller who filters patterns down to nothing gets
// the whole release, not zero packages. `bundle_path` and `listing_path` are paths, where
// write_release_file_packages takes the documents' texts, and both have to be readable for the
// whole call.
inline constexpr auto write_release_file_packages_from_files =
    function<api::write_release_file_packages_from_files>(
        "write_release_file_packages_from_files", param<Text>("bundle_path"), param<Text>("listing_path"),
        param<TextList>("only"), param<Text>("folder"), param<OptText>("handovers_json", "None"))
        .unlocked()
        .describe(
            "write_release_file_packages for every file the patterns `only` select (none: every file) of a release "
            "read from its files (bundle.json and files.json at these paths) as streams; returns how many.");
// Same position and number of parameters as verify_release_folder_json, but the second and third
// are paths and not JSON texts. All are `Text`, so passing a document where its path belongs is
// not caught by argument conversion.
inline constexpr auto verify_release_folder_files_json =
    function<api::verify_release_folder_files_json>("verify_release_folder_files_json", param<Text>("folder"),
                                                    param<Text>("bundle_path"), param<Text>("listing_path"),
                                                    param<Text>("options_json"), param<OptU64>("num_threads", "None"))
        .unlocked()
        .describe(
            "verify_release_folder_json for a release read from its files (bundle.json and files.json at these "
            "paths) as streams, neither held whole: the listing is read beside one walk of the folder.");
// Returns the secret itself as text, in the form the `signing_key_hex` parameters take, so the
// caller holds it from then on and must keep it out of logs. Where the id is enough,
// key_file_info_json or key_id_from_key_file gives it without handing over the secret.
inline constexpr auto signing_key_from_file =
    function<api::signing_key_from_file>("signing_key_from_file", param<Text>("path"),
                                         param<OptText>("passphrase", "None"))
        .unlocked()
        .describe(
            "The secret key held by the key file `path` (PKCS#8 PEM, encrypted ones with `passphrase`, or an "
            "earlier kestrum hex file), as 64 hex digits. Refuses a public key, a file others can read, a "
            "damaged file, another algorithm or a wrong passphrase, naming the file.");
// The twin of signing_key_from_file for a key that is not in a file. `source` plays no part in
// decoding: it is there so that an error can say where the text came from without repeating the
// text, which may be a secret.
inline constexpr auto signing_key_from_text =
    function<api::signing_key_from_text>("signing_key_from_text", param<Text>("text"), param<Text>("source"),
                                         param<OptText>("passphrase", "None"))
        .unlocked()
        .describe(
            "The secret key held by `text` (PEM, encrypted PEM with `passphrase`, or 64 hex digits) taken from "
            "`source` (named in messages, e.g. an environment variable).");
// Accepts just the public half, and so needs no passphrase parameter. A secret key file given by
// mistake is an error and not a way to derive the id; key_file_info_json is the one that answers
// for both kinds.
inline constexpr auto key_id_from_key_file =
    function<api::key_id_from_key_file>("key_id_from_key_file", param<Text>("path")).unlocked()
        .describe(
            "The key id in the public key file `path` (SubjectPublicKeyInfo PEM, or a kestrum .pub file); a "
            "secret key file is refused without a word of what it holds.");
// Returns the key id and not the secret, so a caller who wants to sign next reads the file back
// with signing_key_from_file. Two files appear: for `path` release.pem the public key is in
// release.pem.pub. Without `passphrase` the file mode is what protects the secret.
inline constexpr auto write_new_key =
    function<api::write_new_key>("write_new_key", param<Text>("path"), param<OptText>("passphrase", "None"))
        .unlocked()
        .describe(
            "Makes a new Ed25519 key: the secret in the new file `path` (PKCS#8 PEM, mode 600; encrypted with "
            "`passphrase` when given: PBKDF2 and AES-256) and its public key in `path`.pub; returns the key id. "
            "The secret never leaves the core.");
// For an encrypted key the id is not readable without help: either `passphrase` opens it or the
// .pub file beside it supplies the id. Keep the two files together when moving a key, or this call
// needs the passphrase.
inline constexpr auto key_file_info_json =
    function<api::key_file_info_json>("key_file_info_json", param<Text>("path"),
                                      param<OptText>("passphrase", "None"))
        .unlocked()
        .describe(
            "What the key file `path` holds (JSON: kind, key_id, format), never its secret; an encrypted "
            "secret key's id comes from `passphrase` or from the public key beside it.");
// The counterpart of write_new_key for a token: no path and no passphrase parameter, because the
// secret is made on the token and stays there. The same `uri` can then be passed wherever a
// `signing_key_hex` is asked for.
inline constexpr auto generate_token_key =
    function<api::generate_token_key>("generate_token_key", param<Text>("uri")).unlocked()
        .describe(
            "Makes a new Ed25519 key on the PKCS#11 token that `uri` names (under its object label; the "
            "private key sensitive and not extractable); returns its key id.");
// Acts on the whole process and takes no argument, so it also closes sessions that other callers
// in the process opened. Their keys stay usable, at the price of opening the session again at the
// next use.
inline constexpr auto close_token_keys =
    function<api::close_token_keys>("close_token_keys").unlocked()
        .describe("Closes every PKCS#11 token session this process opened (a key opens again at its next use).");
// Starts from the key id alone, which for these keys is the public key itself, so no secret is
// needed. It serves a token key, which has no file beside which a .pub could have been written.
inline constexpr auto write_public_key_file =
    function<api::write_public_key_file>("write_public_key_file", param<Text>("path"), param<Text>("key_id"))
        .unlocked()
        .describe("Writes the public key `key_id` to the new file `path` as SubjectPublicKeyInfo PEM.");
// One running count for the process, not for each key or caller. To learn how many signatures a
// piece of work made, read it before and after and subtract: 12 before and 15 after means 3,
// provided that no other thread signed meanwhile.
inline constexpr auto signatures_made =
    function<api::signatures_made>("signatures_made").unlocked()
        .describe("How many signatures release keys (in memory or on a token) have made in this process.");
// The files to be made are checked as a group, so an existing certificate also stops the key from
// being written; otherwise a failed call could leave a new secret key with no certificate to go
// with it. `days` counts the certificate's life from its making.
inline constexpr auto write_new_root_json =
    function<api::write_new_root_json>("write_new_root_json", param<Text>("key_path"), param<Text>("cert_path"),
                                       param<Text>("common_name"), param<Text>("organization"), param<U64>("days"),
                                       param<OptText>("passphrase", "None"))
        .unlocked()
        .describe(
            "Makes a publisher's root CA: a new Ed25519 key in `key_path` (PKCS#8 PEM, mode 600, and its .pub) and "
            "its self-signed certificate in `cert_path` (CA:true, keyCertSign); returns what the certificate says "
            "(JSON: subject, key_id, not_after). Nothing is written when any of the files exists.");
// The release key is given by its public `key_id`, so whoever holds the root can issue without
// ever seeing the release secret; the one secret key named is the root's, by path. `days` stands
// before `out_path` here, while write_new_root_json has its paths first, so keyword arguments are
// the clearer way to call both.
inline constexpr auto issue_certificate_json =
    function<api::issue_certificate_json>("issue_certificate_json", param<Text>("root_cert_path"),
                                          param<Text>("root_key_path"), param<Text>("key_id"),
                                          param<Text>("common_name"), param<U64>("days"), param<Text>("out_path"),
                                          param<OptText>("passphrase", "None"))
        .unlocked()
        .describe(
            "Issues an end-entity certificate for the release key `key_id` (digitalSignature, emailProtection, "
            "SKI and AKI, CA:false) from the root, written to the new file `out_path`; returns what it says (JSON).");
// Restricted to one structure on purpose: a release key that signed arbitrary bytes could be made
// to sign something that reads as a release document. 1 MiB is 1,048,576 bytes. The result is the
// bare signature, which the caller places into the COSE message.
inline constexpr auto sign_cose_structure =
    function<api::sign_cose_structure>("sign_cose_structure", param<Text>("signing_key_hex"),
                                       param<Buffer>("to_sign"))
        .unlocked()
        .describe(
            "The release key's Ed25519 signature (64 bytes) of a COSE_Sign1 Sig_structure, as the C2PA SDK's "
            "signer callback is asked; anything else, or more than 1 MiB, is refused.");
// The first half of verify_release_folder_json without the files: same texts, no `folder` and no
// `num_threads`. It is enough before a download, to decide whether the listing can be relied on;
// it says nothing about the files themselves.
inline constexpr auto check_release_json =
    function<api::check_release_json>("check_release_json", param<Text>("bundle_json"), param<Text>("listing_json"),
                                      param<Text>("options_json"))
        .unlocked()
        .describe(
            "Checks a release (bundle and listing) against the trust of `options_json` (a log root or a "
            "pinned key and hand-overs), without reading any file; returns the report (JSON).");
// A pattern that selects nothing is an error, because a misspelt one would otherwise shrink the
// check without a sign of it. The result has the form that check_files_beneath_json and
// check_found_files_json take as `entries_json`, so the three can be chained.
inline constexpr auto entries_to_check_json =
    function<api::entries_to_check_json>("entries_to_check_json", param<Text>("listing_json"),
                                         param<TextList>("only"))
        .unlocked(kUnlockFrom)
        .describe(
            "The listed entries (JSON) that the patterns `only` select (shell patterns over the path, or "
            "folders); every pattern must select some.");
// Trusts the entries it is given: no bundle, key or log root is passed, so the release has to be
// checked first, for example with check_release_json. It counts passes and lists problems, so one
// bad file does not hide the state of the rest.
inline constexpr auto check_files_beneath_json =
    function<api::check_files_beneath_json>("check_files_beneath_json", param<Text>("folder"),
                                            param<Text>("entries_json"), param<OptU64>("num_threads", "None"))
        .unlocked()
        .describe(
            "Checks the entries (JSON) against the files beneath `folder`: how many passed and each problem "
            "(missing, changed, unreadable).");
// The same comparison as check_files_beneath_json where another party did the reading, such as for
// bucket objects. No path is passed, so the answer is as good as the measurements in `found_json`.
// Failures to read belong in that text too, so that an unreadable file is reported.
inline constexpr auto check_found_files_json =
    function<api::check_found_files_json>("check_found_files_json", param<Text>("entries_json"),
                                          param<Text>("found_json"))
        .unlocked(kUnlockFrom)
        .describe(
            "Checks the entries (JSON) against what was found of them elsewhere (`found_json`: content roots, "
            "sizes, failures).");
// A repeated key is refused because JSON readers differ in which of two values they keep, so two
// programs could read one signed text differently. `kind` comes first and decides which fields are
// known, and so a document valid as one kind can be a ValueError as another.
inline constexpr auto canonical_document_json =
    function<api::canonical_document_json>("canonical_document_json", param<Text>("kind"), param<Text>("text"))
        .unlocked(kUnlockFrom)
        .describe(
            "The canonical JSON text of `text` read strictly as the record `kind` (bundle, file_listing, "
            "key_handover, ...): a repeated key, a wrong type, an unknown field or a missing one is a "
            "ValueError.");

// Outputs that appear whole or not at all.
inline constexpr auto write_new_file =
    function<api::write_new_file>("write_new_file", param<Text>("path"), param<Buffer>("data"), param<U64>("mode"))
        .unlocked()
        .describe(
            "Writes `data` to the new file `path` whole or not at all (written unnamed or under a hidden "
            "name, flushed, then named), with `mode`; never replaces a file.");
// Meant for a folder or file prepared under another name and moved into place as the last step, so
// that readers never see it half filled. If `destination` exists the call fails instead of
// replacing it, and the flush makes the new name itself last through a crash.
inline constexpr auto rename_new =
    function<api::rename_new>("rename_new", param<Text>("source"), param<Text>("destination")).unlocked()
        .describe(
            "Renames `source` to `destination` only where nothing is (never replaces), and flushes the "
            "folder.");
// Belongs before rename_new when many files were written without a flush each: first the contents
// reach the disk, then the name appears. The other order could leave, after a crash, a folder with
// its final name and files that are incomplete. It covers the whole file system, so unrelated
// writes are flushed as well.
inline constexpr auto sync_file_system =
    function<api::sync_file_system>("sync_file_system", param<Text>("folder")).unlocked()
        .describe(
            "Flushes everything written to the file system that holds `folder` (the files of a folder that "
            "appears whole by a rename, written without a flush each).");

// Makes one Python function from `def` and puts it on the module. The function object keeps a
// pointer to `def` and no copy, so `def` must live as long as the function does; a local
// PyMethodDef would leave a dangling pointer. On false the Python exception is already set by the
// call that failed.
bool add_function(PyObject* module, PyMethodDef& def) {
  // A new reference, to be released here. It becomes the function's `__module__`, which help texts
  // and pickling use to find the function again.
  PyObject* name = PyModule_GetNameObject(module);
  if (!name) return false;
  // The module is passed as the function's self object, so it arrives as the first argument of the
  // C function at each call.
  PyObject* function = PyCFunction_NewEx(&def, module, name);
  // Released before the null check, so the failure path needs no second release; the function took
  // its own reference to the name if it was made.
  Py_DECREF(name);
  if (!function) return false;
  // PyModule_AddObjectRef does not take over the caller's reference, unlike the older
  // PyModule_AddObject, so the release after it is right on success and on failure alike. The
  // attribute name comes from the same `def` that names the function, so the two cannot differ.
  int rc = PyModule_AddObjectRef(module, def.ml_name, function);
  Py_DECREF(function);
  // Zero means added; on -1 an exception is set, and false carries that up to the module's
  // initialisation.
  return rc == 0;
}

// The declarations are template arguments taken by reference, so they must be objects with static
// storage, as the `inline constexpr` ones above are. Each therefore gets its own instantiation of
// `function_def`, and with it its own method definition, with no table to keep in step at run
// time.
template <const auto&... D>
bool add_functions(PyObject* module) {
  // The fold runs from left to right and stops at the first false, so functions are added in the
  // order written and no Python call is made on top of a pending exception.
  return (add_function(module, function_def<D>()) && ...);
}

}  // namespace

// A declaration above stays invisible to Python until it is listed here, and the compiler need not
// complain about a forgotten one. False means that an exception is set and that the module may be
// partly filled, so the caller must give the module up.
bool register_functions(PyObject* m) {
  // The groups are joined by `&&` and so form one sequence: if blake3_hash, the fourth, fails,
  // three names are on the module and no later one is tried. New functions go at the end, since
  // inserting one earlier shifts the order of all names after it in the module's dictionary.
  return add_functions<build_dataset_bootstrap_bundle_json, build_dataset_incremental_bundle_json,
                       build_dataset_delivery_proof_package_json, blake3_hash, blake3_hash_mt, blake3_content_root,
                       content_descriptor_json, full_root_proof_package_json, verify_full_root_proof_package_json,
                       build_checkpoint_manifest_json, build_delivery_proof_package_json,
                       verify_delivery_proof_package_json, verify_delivery_proof_package_report_json,
                       blake3_hash_file_root, batch_blake3_hash, batch_blake3_hash_file_roots>(m) &&
         // The envelope group, registered as one step.
         add_functions<key_id_from_signing_key_hex, build_capture_envelope_json, build_transform_envelope_json,
                       build_publish_envelope_json, verify_publish_envelope_json>(m) &&
         add_functions<compute_source_root_hash_json, validate_source_manifest_json>(m) &&
         // Added after the first interface, so its names keep their order.
         add_functions<bao_outboard_file, bao_range_proof_package_json, bao_range_reads_json,
                       bao_range_proof_package_from_reads_json, verify_bao_range_proof_package_json>(m) &&
         add_functions<release_folder_files_json, hash_files_beneath_json, file_listing_json, release_file_package_json,
                       verify_package_report_json, delivered_artifact_needs_json,
                       verify_package_report_measured_json, canonical_document_json, write_new_file, rename_new>(m) &&
         add_functions<verify_release_folder_json, entries_to_check_json, check_files_beneath_json,
                       check_found_files_json, write_release_file_packages>(m) &&
         add_functions<release_state_json, reusable_objects_json, object_walk_json, key_handover_json,
                       key_line_json>(m) &&
         add_functions<release_statement_json, verify_statement_folder_json>(m) &&
         add_functions<release_documents_json, release_folder_json>(m) &&
         add_functions<check_release_json, signing_key_from_file, signing_key_from_text, key_id_from_key_file,
                       write_new_key>(m) &&
         add_functions<key_file_info_json>(m) &&
         add_functions<generate_token_key, close_token_keys, write_public_key_file, signatures_made>(m) &&
         add_functions<write_new_root_json, issue_certificate_json, sign_cose_structure>(m) &&
         add_functions<sync_file_system>(m) &&
         add_functions<verify_release_folder_files_json, bundle_without_files_json, continue_release_folder_json,
                       write_release_file_packages_from_files>(m);
}

}  // namespace kestrum::py
