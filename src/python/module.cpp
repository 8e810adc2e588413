// The extension module kestrum._core: created once per process, with its classes and
// functions registered in a fixed order.
#include "functions.hpp"

namespace kestrum::py {

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_core", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* the_module = nullptr;
int64_t first_interpreter = -1;

bool add(PyObject* module, const char* name, PyObject* object) {
  if (!object) return false;
  int rc = PyModule_AddObjectRef(module, name, object);
  Py_DECREF(object);
  return rc == 0;
}

bool add_function(PyObject* module, PyMethodDef& def) {
  PyObject* name = PyModule_GetNameObject(module);
  if (!name) return false;
  PyObject* function = PyCFunction_NewEx(&def, module, name);
  Py_DECREF(name);
  return add(module, def.ml_name, function);
}

// The envelope group: key ids, then the three envelope builders and publish
// verification.
bool register_envelope_functions(PyObject* m) {
  return add_function(m, key_id_from_signing_key_hex_def) && add_function(m, build_capture_envelope_json_def) &&
         add_function(m, build_transform_envelope_json_def) && add_function(m, build_publish_envelope_json_def) &&
         add_function(m, verify_publish_envelope_json_def);
}

PyObject* create_module() {
  PyObject* m = PyModule_Create(&module_def);
  if (!m) return nullptr;
  bool ok = add(m, "S3StorageAdaptor", make_s3_storage_adaptor_type()) &&
            add(m, "SolanaProofLogAdaptor", make_solana_proof_log_adaptor_type()) &&
            add(m, "PublicRpcSolanaProofLogAdaptor", make_public_rpc_proof_log_adaptor_type()) &&
            add_function(m, build_dataset_bootstrap_bundle_json_def) &&
            add_function(m, build_dataset_incremental_bundle_json_def) &&
            add_function(m, build_dataset_delivery_proof_package_json_def) && add_function(m, blake3_hash_def) &&
            add_function(m, blake3_hash_mt_def) && add_function(m, blake3_content_root_def) &&
            add_function(m, content_descriptor_json_def) && add_function(m, full_root_proof_package_json_def) &&
            add_function(m, verify_full_root_proof_package_json_def) &&
            add_function(m, build_checkpoint_manifest_json_def) &&
            add_function(m, build_delivery_proof_package_json_def) &&
            add_function(m, verify_delivery_proof_package_json_def) &&
            add_function(m, verify_delivery_proof_package_report_json_def) &&
            add_function(m, blake3_hash_file_root_def) && add_function(m, batch_blake3_hash_def) &&
            add_function(m, batch_blake3_hash_file_roots_def) && register_envelope_functions(m) &&
            add_function(m, compute_source_root_hash_json_def) && add_function(m, validate_source_manifest_json_def);
  if (!ok || !panic_exception()) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}

}  // namespace

}  // namespace kestrum::py

PyMODINIT_FUNC PyInit__core() {
  using namespace kestrum::py;
  return guarded([&]() -> PyObject* {
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) return nullptr;
    if (first_interpreter < 0) first_interpreter = id;
    if (id != first_interpreter) {
      PyErr_SetString(PyExc_ImportError, "kestrum._core does not support sub-interpreters");
      return nullptr;
    }
    if (!the_module) {
      the_module = create_module();
      if (!the_module) return nullptr;
    }
    Py_INCREF(the_module);
    return the_module;
  });
}
