/*
 * Parses dataset inputs from JSON, hands them to the dataset builders and writes the result back
 * as JSON. Both bundle functions go through the same builder and differ in the workflow mode and
 * in which optional argument they fill. The delivery package is made from a finished bundle and a
 * range proof package, both supplied by the caller as text. Errors keep the kind they were raised
 * with.
 */
#include "api/dataset.hpp"

#include "dataset/workflows.hpp"

namespace kestrum::api {

namespace {

Result<std::string> written(Result<dataset::DatasetProvenanceBundle> bundle) {
  if (!bundle) return fail(std::move(bundle.error()));
  return json::to_json(*bundle);
}

}  // namespace

Result<std::string> build_dataset_bootstrap_bundle_json(std::string_view input_json) {
  auto input =
      json::from_json<dataset::DatasetBootstrapWorkflowInput>("parse dataset bootstrap workflow input", input_json);
  if (!input) return fail(std::move(input.error()));
  // Bootstrap mode supplies an origin label and no prior bundle. The parsed input is local and not
  // used again, so its parts are moved.
  return written(dataset::build_bundle(std::move(input->common), dataset::WorkflowMode::Bootstrap,
                                       std::move(input->bootstrap_origin_label), std::nullopt));
}

Result<std::string> build_dataset_incremental_bundle_json(std::string_view input_json) {
  auto input =
      json::from_json<dataset::DatasetIncrementalWorkflowInput>("parse dataset incremental workflow input", input_json);
  if (!input) return fail(std::move(input.error()));
  // The reverse of the bootstrap call: no origin label, but the prior bundle the increment builds
  // on.
  return written(dataset::build_bundle(std::move(input->common), dataset::WorkflowMode::Incremental, std::nullopt,
                                       std::move(input->prior_bundle)));
}

Result<std::string> build_dataset_delivery_proof_package_json(std::string_view bundle_json,
                                                              std::string_view range_proof_package_json) {
  // The bundle is parsed first, so when both texts are malformed the error names the bundle.
  auto bundle = json::from_json<dataset::DatasetProvenanceBundle>("parse dataset provenance bundle", bundle_json);
  if (!bundle) return fail(std::move(bundle.error()));
  auto range = json::from_json<content::RangeProofPackage>("parse range proof package", range_proof_package_json);
  if (!range) return fail(std::move(range.error()));
  auto package = dataset::build_dataset_delivery_proof_package(*bundle, *range);
  if (!package) return fail(std::move(package.error()));
  return json::to_json(*package);
}

}  // namespace kestrum::api
