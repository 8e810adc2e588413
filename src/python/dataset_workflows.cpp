// Host functions of the dataset workflows: bootstrap and incremental bundles, and the
// delivery package of a bundle's artifact.
#include "functions.hpp"

#include "dataset/workflows.hpp"

namespace kestrum::py {

namespace {

namespace dw = dataset;

// Both bundle builders take this one parameter, so `a[0]` is the input text in each. A name added
// here must also appear in the two text signatures at the end of the file, which are written out
// by hand.
constexpr Param kInputParams[] = {{"input_json"}};
constexpr Param kDeliveryParams[] = {{"bundle_json"}, {"range_proof_package_json"}};

// Parses the input, builds a bundle in Bootstrap mode and returns it as JSON; a failed build
// becomes a Python exception through `py_err`.
PyObject* build_dataset_bootstrap_bundle_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a;
    std::string_view text;
    if (!match({"build_dataset_bootstrap_bundle_json", kInputParams}, args, nargs, kwnames, a) ||
        !arg_str(a[0], "input_json", text))
      return nullptr;
    dw::DatasetBootstrapWorkflowInput input;
    if (!from_json("parse dataset bootstrap workflow input", text, input)) return nullptr;
    // Bootstrap mode passes the origin label and no prior bundle. `input` is not used again, so
    // its parts are moved out instead of copied.
    auto bundle = dw::build_bundle(std::move(input.common), dw::WorkflowMode::Bootstrap,
                                   std::move(input.bootstrap_origin_label), std::nullopt);
    if (!bundle) return py_err(bundle.error());
    return to_json(*bundle);
  });
}

PyObject* build_dataset_incremental_bundle_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a;
    std::string_view text;
    if (!match({"build_dataset_incremental_bundle_json", kInputParams}, args, nargs, kwnames, a) ||
        !arg_str(a[0], "input_json", text))
      return nullptr;
    dw::DatasetIncrementalWorkflowInput input;
    if (!from_json("parse dataset incremental workflow input", text, input)) return nullptr;
    // The mirror image of the bootstrap call: no origin label, and the parsed prior bundle goes in
    // the last place.
    auto bundle = dw::build_bundle(std::move(input.common), dw::WorkflowMode::Incremental, std::nullopt,
                                   std::move(input.prior_bundle));
    if (!bundle) return py_err(bundle.error());
    return to_json(*bundle);
  });
}

// Takes two JSON texts, in the order of `kDeliveryParams`, and joins the parsed bundle and range
// proof package into one delivery package.
PyObject* build_dataset_delivery_proof_package_json(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                                    PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a;
    std::string_view bundle_json, package_json;
    if (!match({"build_dataset_delivery_proof_package_json", kDeliveryParams}, args, nargs, kwnames, a) ||
        !arg_str(a[0], "bundle_json", bundle_json) || !arg_str(a[1], "range_proof_package_json", package_json))
      return nullptr;
    dw::DatasetProvenanceBundle bundle;
    content::RangeProofPackage range;
    // The `||` stops at the first failure, so when both texts are malformed the error is about the
    // bundle.
    if (!from_json("parse dataset provenance bundle", bundle_json, bundle) ||
        !from_json("parse range proof package", package_json, range))
      return nullptr;
    auto package = dw::build_dataset_delivery_proof_package(bundle, range);
    if (!package) return py_err(package.error());
    return to_json(*package);
  });
}

}  // namespace

// The doc string's first line, closed by "--" and a blank line, is the form from which CPython
// takes `__text_signature__`.
PyMethodDef build_dataset_bootstrap_bundle_json_def = {
    "build_dataset_bootstrap_bundle_json", as_cfunction(build_dataset_bootstrap_bundle_json), kFastCallFlags,
    "build_dataset_bootstrap_bundle_json(input_json)\n--\n\n"};
PyMethodDef build_dataset_incremental_bundle_json_def = {
    "build_dataset_incremental_bundle_json", as_cfunction(build_dataset_incremental_bundle_json), kFastCallFlags,
    "build_dataset_incremental_bundle_json(input_json)\n--\n\n"};
PyMethodDef build_dataset_delivery_proof_package_json_def = {
    "build_dataset_delivery_proof_package_json", as_cfunction(build_dataset_delivery_proof_package_json),
    kFastCallFlags, "build_dataset_delivery_proof_package_json(bundle_json, range_proof_package_json)\n--\n\n"};

}  // namespace kestrum::py
