// The module's dataset release functions: bootstrap and incremental bundles, and the
// delivery package of a bundle's artifact.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace kestrum::api {

Result<std::string> build_dataset_bootstrap_bundle_json(std::string_view input_json);
Result<std::string> build_dataset_incremental_bundle_json(std::string_view input_json);
Result<std::string> build_dataset_delivery_proof_package_json(std::string_view bundle_json,
                                                              std::string_view range_proof_package_json);

}  // namespace kestrum::api
