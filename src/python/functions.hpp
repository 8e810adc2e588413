// The host functions and classes of the module, by group, for registration in order.
#pragma once

#include "frame.hpp"

namespace kestrum::py {

// hashing.cpp
extern PyMethodDef blake3_hash_def;
extern PyMethodDef blake3_hash_mt_def;
extern PyMethodDef blake3_hash_file_root_def;
extern PyMethodDef batch_blake3_hash_def;
extern PyMethodDef batch_blake3_hash_file_roots_def;

// content.cpp
extern PyMethodDef blake3_content_root_def;
extern PyMethodDef content_descriptor_json_def;
extern PyMethodDef full_root_proof_package_json_def;
extern PyMethodDef verify_full_root_proof_package_json_def;

// dataset_workflows.cpp
extern PyMethodDef build_dataset_bootstrap_bundle_json_def;
extern PyMethodDef build_dataset_incremental_bundle_json_def;
extern PyMethodDef build_dataset_delivery_proof_package_json_def;

// manifests.cpp
extern PyMethodDef build_checkpoint_manifest_json_def;
extern PyMethodDef compute_source_root_hash_json_def;
extern PyMethodDef validate_source_manifest_json_def;
extern PyMethodDef build_delivery_proof_package_json_def;
extern PyMethodDef verify_delivery_proof_package_json_def;
extern PyMethodDef verify_delivery_proof_package_report_json_def;

// envelopes.cpp
extern PyMethodDef key_id_from_signing_key_hex_def;
extern PyMethodDef build_capture_envelope_json_def;
extern PyMethodDef build_transform_envelope_json_def;
extern PyMethodDef build_publish_envelope_json_def;
extern PyMethodDef verify_publish_envelope_json_def;

// s3_storage_adaptor.cpp, solana_proof_log_adaptor.cpp, public_rpc_proof_log_adaptor.cpp:
// create the class objects.
PyObject* make_s3_storage_adaptor_type();
PyObject* make_solana_proof_log_adaptor_type();
PyObject* make_public_rpc_proof_log_adaptor_type();

}  // namespace kestrum::py
