// Host functions over checkpoint manifests.
#include "functions.hpp"

#include "checkpoint.hpp"

namespace kestrum::py {

namespace {

constexpr Param kBuildParams[] = {{"checkpoint_id"},
                                  {"checkpoint_time_window"},
                                  {"published_artifacts_json"},
                                  {"lineage_refs"},
                                  {"checkpoint_signature_bundle"},
                                  {"prior_checkpoint_ref"}};

std::vector<std::string> owned(const std::vector<std::string_view>& views) {
  return std::vector<std::string>(views.begin(), views.end());
}

PyObject* build_checkpoint_manifest_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a;
    KeepAlive keep;
    std::string_view checkpoint_id, time_window, artifacts_json;
    std::vector<std::string_view> lineage_refs, signature_bundle;
    std::optional<std::string_view> prior;
    if (!match({"build_checkpoint_manifest_json", kBuildParams}, args, nargs, kwnames, a) ||
        !arg_str(a[0], "checkpoint_id", checkpoint_id) || !arg_str(a[1], "checkpoint_time_window", time_window) ||
        !arg_str(a[2], "published_artifacts_json", artifacts_json) ||
        !arg_str_list(a[3], "lineage_refs", lineage_refs, keep) ||
        !arg_str_list(a[4], "checkpoint_signature_bundle", signature_bundle, keep) ||
        !arg_opt_str(a[5], "prior_checkpoint_ref", prior))
      return nullptr;
    std::vector<checkpoint::CheckpointArtifact> artifacts;
    if (!from_json("parse published artifacts for checkpoint manifest", artifacts_json, artifacts)) return nullptr;
    auto manifest = checkpoint::build_checkpoint_manifest(
        std::string(checkpoint_id), std::string(time_window),
        prior ? std::optional<std::string>(*prior) : std::nullopt, owned(signature_bundle), std::move(artifacts),
        owned(lineage_refs));
    return to_json(manifest);
  });
}

}  // namespace

PyMethodDef build_checkpoint_manifest_json_def = {
    "build_checkpoint_manifest_json", as_cfunction(build_checkpoint_manifest_json), kFastCallFlags,
    "build_checkpoint_manifest_json(checkpoint_id, checkpoint_time_window, published_artifacts_json, lineage_refs, "
    "checkpoint_signature_bundle, prior_checkpoint_ref)\n--\n\n"};

}  // namespace kestrum::py
