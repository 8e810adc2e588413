// The module's functions, each declared once: its core function, its name and its
// parameters. The registration order is the order of `register_functions`.
#include "functions.hpp"

#include "api/content.hpp"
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
        .unlocked();
inline constexpr auto build_dataset_incremental_bundle_json =
    function<api::build_dataset_incremental_bundle_json>("build_dataset_incremental_bundle_json",
                                                         param<Text>("input_json"))
        .unlocked();
inline constexpr auto build_dataset_delivery_proof_package_json =
    function<api::build_dataset_delivery_proof_package_json>("build_dataset_delivery_proof_package_json",
                                                             param<Text>("bundle_json"),
                                                             param<Text>("range_proof_package_json"))
        .unlocked();

// Hashing and content.
inline constexpr auto blake3_hash =
    function<api::blake3_hash>("blake3_hash", param<Bytes>("data")).unlocked(kUnlockFrom);
inline constexpr auto blake3_hash_mt =
    function<api::blake3_hash_mt>("blake3_hash_mt", param<Bytes>("data"), param<U64>("num_threads"))
        .unlocked(kUnlockFrom);
inline constexpr auto blake3_content_root =
    function<api::blake3_content_root>("blake3_content_root", param<Text>("path"), param<U64>("chunk_size"),
                                       param<OptU64>("num_threads"))
        .unlocked();
inline constexpr auto content_descriptor_json =
    function<api::content_descriptor_json>("content_descriptor_json", param<Text>("path"), param<U64>("chunk_size"),
                                           param<OptU64>("num_threads"), param<OptText>("artifact_id"),
                                           param<OptText>("media_type"), param<OptText>("created_at"))
        .unlocked();
inline constexpr auto full_root_proof_package_json =
    function<api::full_root_proof_package_json>(
        "full_root_proof_package_json", param<Text>("path"), param<U64>("chunk_size"),
        param<OptU64>("num_threads", "None"), param<OptText>("artifact_id", "None"),
        param<OptText>("media_type", "None"), param<OptText>("created_at", "None"))
        .unlocked();
inline constexpr auto verify_full_root_proof_package_json =
    function<api::verify_full_root_proof_package_json>("verify_full_root_proof_package_json",
                                                       param<Text>("range_proof_package_json"), param<Text>("path"))
        .unlocked();

// Checkpoints and delivery proofs.
inline constexpr auto build_checkpoint_manifest_json =
    function<api::build_checkpoint_manifest_json>(
        "build_checkpoint_manifest_json", param<Text>("checkpoint_id"), param<Text>("checkpoint_time_window"),
        param<Text>("published_artifacts_json"), param<TextList>("lineage_refs"),
        param<TextList>("checkpoint_signature_bundle"), param<OptText>("prior_checkpoint_ref"))
        .unlocked(kUnlockFrom);
inline constexpr auto build_delivery_proof_package_json =
    function<api::build_delivery_proof_package_json>(
        "build_delivery_proof_package_json", param<Text>("range_proof_package_json"),
        param<Text>("checkpoint_manifest_json"), param<TextList>("lineage_envelopes"),
        param<TextList>("signature_bundle"))
        .unlocked();
inline constexpr auto verify_delivery_proof_package_json =
    function<api::verify_delivery_proof_package_json>(
        "verify_delivery_proof_package_json", param<Text>("delivery_proof_package_json"),
        param<OptText>("artifact_path", "None"), param<OptText>("trusted_checkpoint_log_root_hex", "None"))
        .unlocked();
inline constexpr auto verify_delivery_proof_package_report_json =
    function<api::verify_delivery_proof_package_report_json>(
        "verify_delivery_proof_package_report_json", param<Text>("delivery_proof_package_json"),
        param<OptText>("artifact_path", "None"), param<OptText>("trusted_checkpoint_log_root_hex", "None"))
        .unlocked();

// File roots and batches.
inline constexpr auto blake3_hash_file_root =
    function<api::blake3_hash_file_root>("blake3_hash_file_root", param<Text>("path"), param<U64>("chunk_size"),
                                         param<OptU64>("num_threads"))
        .unlocked();
inline constexpr auto batch_blake3_hash =
    function<api::batch_blake3_hash>("batch_blake3_hash", param<ByteSeqs>("chunks"), param<OptU64>("num_threads"))
        .unlocked(kUnlockFrom);
inline constexpr auto batch_blake3_hash_file_roots =
    function<api::batch_blake3_hash_file_roots>("batch_blake3_hash_file_roots", param<TextList>("paths"),
                                                param<U64>("chunk_size"), param<OptU64>("num_threads"))
        .unlocked();

// Envelopes.
inline constexpr auto key_id_from_signing_key_hex =
    function<api::key_id_from_signing_key_hex>("key_id_from_signing_key_hex", param<Text>("signing_key_hex"))
        .unlocked();
inline constexpr auto build_capture_envelope_json =
    function<api::build_capture_envelope_json>("build_capture_envelope_json", param<Text>("session_input_json"),
                                               param<Text>("messages_json"), param<Text>("signer_id"),
                                               param<Text>("signing_key_hex"), param<Text>("signed_at"))
        .unlocked();
inline constexpr auto build_transform_envelope_json =
    function<api::build_transform_envelope_json>("build_transform_envelope_json", param<Text>("transform_input_json"),
                                                 param<Text>("signer_id"), param<Text>("signing_key_hex"),
                                                 param<Text>("signed_at"))
        .unlocked();
inline constexpr auto build_publish_envelope_json =
    function<api::build_publish_envelope_json>("build_publish_envelope_json", param<Text>("publish_input_json"),
                                               param<Text>("signer_id"), param<Text>("signing_key_hex"),
                                               param<Text>("signed_at"))
        .unlocked();
inline constexpr auto verify_publish_envelope_json =
    function<api::verify_publish_envelope_json>("verify_publish_envelope_json", param<Text>("publish_envelope_json"),
                                                param<Text>("mode"), param<Text>("trust_policy_json"))
        .unlocked();

// Source manifests.
inline constexpr auto compute_source_root_hash_json =
    function<api::compute_source_root_hash_json>("compute_source_root_hash_json", param<Text>("source_files_json"))
        .unlocked(kUnlockFrom);
inline constexpr auto validate_source_manifest_json =
    function<api::validate_source_manifest_json>("validate_source_manifest_json", param<Text>("manifest_json"))
        .unlocked(kUnlockFrom);

// Verified ranges.
inline constexpr auto bao_outboard_file =
    function<api::bao_outboard_file>("bao_outboard_file", param<Text>("path"), param<Text>("outboard_path"),
                                     param<OptU64>("num_threads", "None"))
        .unlocked();
inline constexpr auto bao_range_proof_package_json =
    function<api::bao_range_proof_package_json>(
        "bao_range_proof_package_json", param<Text>("content_descriptor_json"), param<Text>("path"),
        param<U64>("start"), param<U64>("end"), param<OptText>("outboard_path", "None"),
        param<OptU64>("num_threads", "None"))
        .unlocked();
inline constexpr auto bao_range_reads_json = function<api::bao_range_reads_json>(
    "bao_range_reads_json", param<U64>("byte_length"), param<U64>("start"), param<U64>("end"));
inline constexpr auto bao_range_proof_package_from_reads_json =
    function<api::bao_range_proof_package_from_reads_json>(
        "bao_range_proof_package_from_reads_json", param<Text>("content_descriptor_json"), param<U64>("start"),
        param<U64>("end"), param<Buffer>("input"), param<Buffer>("outboard_parents"))
        .unlocked();
inline constexpr auto verify_bao_range_proof_package_json =
    function<api::verify_bao_range_proof_package_json>("verify_bao_range_proof_package_json",
                                                       param<Text>("range_proof_package_json"),
                                                       param<Buffer>("range_bytes"))
        .unlocked();

// Releases: folders, listings, file packages and their checks, strict documents.
inline constexpr auto release_folder_files_json =
    function<api::release_folder_files_json>("release_folder_files_json", param<Text>("folder"),
                                             param<OptU64>("num_threads", "None"),
                                             param<OptText>("previous_bundle_json", "None"),
                                             param<OptText>("previous_listing_json", "None"),
                                             param<OptText>("previous_state_json", "None"),
                                             param<Flag>("sha256", "False"))
        .unlocked();
inline constexpr auto release_state_json =
    function<api::release_state_json>("release_state_json", param<Text>("listing_json"),
                                      param<Text>("folder_files_json"), param<Text>("signing_key_hex"),
                                      param<Text>("signed_at"))
        .unlocked();
inline constexpr auto reusable_objects_json =
    function<api::reusable_objects_json>("reusable_objects_json", param<Text>("objects_json"),
                                         param<Text>("previous_bundle_json"), param<Text>("previous_listing_json"),
                                         param<Text>("previous_state_json"), param<Flag>("sha256", "False"))
        .unlocked();
inline constexpr auto object_walk_json =
    function<api::object_walk_json>("object_walk_json", param<Text>("walk_json")).unlocked();
inline constexpr auto key_handover_json =
    function<api::key_handover_json>("key_handover_json", param<Text>("bundle_json"), param<Text>("signing_key_hex"),
                                     param<OptText>("to_key_id"), param<Text>("effective_from"),
                                     param<Text>("handed_over_at"), param<OptText>("handovers_json", "None"))
        .unlocked();
inline constexpr auto key_line_json =
    function<api::key_line_json>("key_line_json", param<Text>("previous_bundle_json"), param<Text>("handovers_json"),
                                 param<Text>("signing_key_hex"), param<Text>("dataset_id"),
                                 param<Text>("dataset_version"), param<Text>("issued_at"))
        .unlocked();
inline constexpr auto hash_files_beneath_json =
    function<api::hash_files_beneath_json>("hash_files_beneath_json", param<Text>("folder"),
                                           param<TextList>("relative_paths"), param<OptU64>("num_threads", "None"),
                                           param<Flag>("sha256", "False"))
        .unlocked();
inline constexpr auto release_statement_json =
    function<api::release_statement_json>("release_statement_json", param<Text>("bundle_json"),
                                          param<Text>("listing_json"), param<OptText>("entries_json"),
                                          param<Text>("signing_key_hex"))
        .unlocked();
inline constexpr auto release_documents_json =
    function<api::release_documents_json>("release_documents_json", param<Text>("request_json"),
                                          param<Text>("entries_json"), param<Text>("signing_key_hex"),
                                          param<OptText>("walk_json", "None"), param<OptText>("prior_bundle_json", "None"))
        .unlocked();
inline constexpr auto release_folder_json =
    function<api::release_folder_json>("release_folder_json", param<Text>("folder"), param<Text>("out_folder"),
                                       param<Text>("request_json"), param<Text>("signing_key_hex"),
                                       param<OptU64>("num_threads", "None"),
                                       param<OptText>("previous_bundle_json", "None"),
                                       param<OptText>("previous_listing_json", "None"),
                                       param<OptText>("previous_state_json", "None"), param<Flag>("sha256", "False"))
        .unlocked();
inline constexpr auto verify_statement_folder_json =
    function<api::verify_statement_folder_json>("verify_statement_folder_json", param<Text>("folder"),
                                                param<Text>("statement_text"), param<Text>("options_json"),
                                                param<OptU64>("num_threads", "None"))
        .unlocked();
inline constexpr auto file_listing_json =
    function<api::file_listing_json>("file_listing_json", param<Text>("dataset_id"), param<Text>("dataset_version"),
                                     param<Text>("source_files_json"))
        .unlocked(kUnlockFrom);
inline constexpr auto release_file_package_json =
    function<api::release_file_package_json>("release_file_package_json", param<Text>("bundle_json"),
                                             param<Text>("listing_json"), param<Text>("source_uri"),
                                             param<OptText>("range_proof_package_json", "None"),
                                             param<OptText>("handovers_json", "None"))
        .unlocked();
inline constexpr auto write_release_file_packages =
    function<api::write_release_file_packages>("write_release_file_packages", param<Text>("bundle_json"),
                                               param<Text>("listing_json"), param<TextList>("source_uris"),
                                               param<Text>("folder"), param<OptText>("handovers_json", "None"))
        .unlocked();
inline constexpr auto verify_package_report_json =
    function<api::verify_package_report_json>(
        "verify_package_report_json", param<Text>("package_json"), param<OptText>("artifact_path", "None"),
        param<OptText>("trusted_checkpoint_log_root_hex", "None"), param<OptText>("trusted_key", "None"),
        param<OptU64>("num_threads", "None"))
        .unlocked();
inline constexpr auto delivered_artifact_needs_json = function<api::delivered_artifact_needs_json>(
    "delivered_artifact_needs_json", param<Text>("package_json"));
inline constexpr auto verify_package_report_measured_json =
    function<api::verify_package_report_measured_json>(
        "verify_package_report_measured_json", param<Text>("package_json"), param<Text>("artifact_json"),
        param<Buffer>("artifact_bytes"), param<OptText>("trusted_checkpoint_log_root_hex", "None"),
        param<OptText>("trusted_key", "None"))
        .unlocked();
inline constexpr auto verify_release_folder_json =
    function<api::verify_release_folder_json>("verify_release_folder_json", param<Text>("folder"),
                                              param<Text>("bundle_json"), param<Text>("listing_json"),
                                              param<Text>("options_json"), param<OptU64>("num_threads", "None"))
        .unlocked();
inline constexpr auto signing_key_from_file =
    function<api::signing_key_from_file>("signing_key_from_file", param<Text>("path")).unlocked();
inline constexpr auto signing_key_from_text =
    function<api::signing_key_from_text>("signing_key_from_text", param<Text>("text"), param<Text>("source"));
inline constexpr auto key_id_from_key_file =
    function<api::key_id_from_key_file>("key_id_from_key_file", param<Text>("path")).unlocked();
inline constexpr auto write_new_key = function<api::write_new_key>("write_new_key", param<Text>("path")).unlocked();
inline constexpr auto check_release_json =
    function<api::check_release_json>("check_release_json", param<Text>("bundle_json"), param<Text>("listing_json"),
                                      param<Text>("options_json"))
        .unlocked();
inline constexpr auto entries_to_check_json =
    function<api::entries_to_check_json>("entries_to_check_json", param<Text>("listing_json"),
                                         param<TextList>("only"))
        .unlocked(kUnlockFrom);
inline constexpr auto check_files_beneath_json =
    function<api::check_files_beneath_json>("check_files_beneath_json", param<Text>("folder"),
                                            param<Text>("entries_json"), param<OptU64>("num_threads", "None"))
        .unlocked();
inline constexpr auto check_found_files_json =
    function<api::check_found_files_json>("check_found_files_json", param<Text>("entries_json"),
                                          param<Text>("found_json"))
        .unlocked(kUnlockFrom);
inline constexpr auto canonical_document_json =
    function<api::canonical_document_json>("canonical_document_json", param<Text>("kind"), param<Text>("text"))
        .unlocked(kUnlockFrom);

// Outputs that appear whole or not at all.
inline constexpr auto write_new_file =
    function<api::write_new_file>("write_new_file", param<Text>("path"), param<Buffer>("data"), param<U64>("mode"))
        .unlocked();
inline constexpr auto rename_new =
    function<api::rename_new>("rename_new", param<Text>("source"), param<Text>("destination")).unlocked();

bool add_function(PyObject* module, PyMethodDef& def) {
  PyObject* name = PyModule_GetNameObject(module);
  if (!name) return false;
  PyObject* function = PyCFunction_NewEx(&def, module, name);
  Py_DECREF(name);
  if (!function) return false;
  int rc = PyModule_AddObjectRef(module, def.ml_name, function);
  Py_DECREF(function);
  return rc == 0;
}

template <const auto&... D>
bool add_functions(PyObject* module) {
  return (add_function(module, function_def<D>()) && ...);
}

}  // namespace

bool register_functions(PyObject* m) {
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
                       write_new_key>(m);
}

}  // namespace kestrum::py
