// Host functions over checkpoint manifests and delivery proof packages.
#include "functions.hpp"

#include "dataset/source_manifest.hpp"
#include "checkpoint/checkpoint.hpp"
#include "codec/hex.hpp"
#include "delivery/delivery_proofs.hpp"
#include "files/admission.hpp"

namespace kestrum::py {

namespace {

// Moves checkpoint manifests, delivery proof packages and source manifests between Python and the
// C++ builders and verifiers, mostly as JSON text. Each function matches its arguments, parses the
// JSON into C++ structures, calls the domain code and converts the result to JSON, bytes, a string
// or None. The two delivery verifications share DeliveryInputs, which must be prepared before its
// fields are used. Any step that fails returns null at once, so later steps can rely on the values
// before them.
constexpr Param kBuildParams[] = {{"checkpoint_id"}, {"checkpoint_time_window"},      {"published_artifacts_json"},
                                  {"lineage_refs"},  {"checkpoint_signature_bundle"}, {"prior_checkpoint_ref"}};

constexpr Param kSourceFilesParams[] = {{"source_files_json"}};
constexpr Param kSourceManifestParams[] = {{"manifest_json"}};

constexpr Param kDeliveryBuildParams[] = {
    {"range_proof_package_json"}, {"checkpoint_manifest_json"}, {"lineage_envelopes"}, {"signature_bundle"}};
// The true flag marks a parameter that may be left out, matching the =None defaults in the text
// signatures below. Both verification functions use this table, so a change here alters both.
constexpr Param kDeliveryVerifyParams[] = {
    {"delivery_proof_package_json"}, {"artifact_path", true}, {"trusted_checkpoint_log_root_hex", true}};

// Copies the borrowed views into strings that own their text, since the builders are given vectors
// of std::string rather than views.
std::vector<std::string> owned(const std::vector<std::string_view>& views) {
  return std::vector<std::string>(views.begin(), views.end());
}

PyObject* build_checkpoint_manifest_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a;
    // Passed to both list reads and declared outside them, so whatever it holds lasts until the
    // views have been copied by owned.
    KeepAlive keep;
    std::string_view checkpoint_id, time_window, artifacts_json;
    std::vector<std::string_view> lineage_refs, signature_bundle;
    std::optional<std::string_view> prior;
    // The indexes follow the order of kBuildParams: a[3] is lineage_refs and a[5] is
    // prior_checkpoint_ref. Reordering the table without changing these calls would bind values to
    // the wrong names.
    if (!match({"build_checkpoint_manifest_json", kBuildParams}, args, nargs, kwnames, a) ||
        !arg_str(a[0], "checkpoint_id", checkpoint_id) || !arg_str(a[1], "checkpoint_time_window", time_window) ||
        !arg_str(a[2], "published_artifacts_json", artifacts_json) ||
        !arg_str_list(a[3], "lineage_refs", lineage_refs, keep) ||
        !arg_str_list(a[4], "checkpoint_signature_bundle", signature_bundle, keep) ||
        !arg_opt_str(a[5], "prior_checkpoint_ref", prior))
      return nullptr;
    std::vector<checkpoint::CheckpointArtifact> artifacts;
    if (!from_json("parse published artifacts for checkpoint manifest", artifacts_json, artifacts)) return nullptr;
    // The builder's order differs from Python's: the prior reference comes third, then signatures,
    // artifacts and lineage. Signatures and lineage are both string vectors, so swapping them
    // would still compile. An absent prior stays nullopt, whereas an empty string is passed on as
    // a present value.
    auto manifest = checkpoint::build_checkpoint_manifest(
        std::string(checkpoint_id), std::string(time_window), prior ? std::optional<std::string>(*prior) : std::nullopt,
        owned(signature_bundle), std::move(artifacts), owned(lineage_refs));
    return to_json(manifest);
  });
}

PyObject* build_delivery_proof_package_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a;
    KeepAlive keep;
    std::string_view package_json, manifest_json;
    std::vector<std::string_view> lineage, signatures;
    if (!match({"build_delivery_proof_package_json", kDeliveryBuildParams}, args, nargs, kwnames, a) ||
        !arg_str(a[0], "range_proof_package_json", package_json) ||
        !arg_str(a[1], "checkpoint_manifest_json", manifest_json) ||
        !arg_str_list(a[2], "lineage_envelopes", lineage, keep) ||
        !arg_str_list(a[3], "signature_bundle", signatures, keep))
      return nullptr;
    content::RangeProofPackage range;
    checkpoint::CheckpointManifest manifest;
    // The range package is parsed first, so if both texts are malformed only its error is raised.
    // Each call has its own context string, which tells the two failures apart.
    if (!from_json("parse range proof package for delivery proof", package_json, range) ||
        !from_json("parse checkpoint manifest for delivery proof", manifest_json, manifest))
      return nullptr;
    auto package =
        delivery::build_delivery_proof_package(range, owned(lineage), std::move(manifest), owned(signatures));
    // Unlike the checkpoint builder, this one can fail, so its result is tested before it is
    // dereferenced for serialization.
    if (!package) return py_err_display(package.error());
    return to_json(*package);
  });
}

// What both delivery verifications start from: the package, the artifact's bytes and
// the trusted root, each when given. Errors are raised by kind.
struct DeliveryInputs {
  delivery::DeliveryProofPackage package;
  std::optional<std::vector<uint8_t>> artifact;
  std::optional<Hash32> trusted_root;

  // Works from cheap to costly: arguments, package JSON, then the artifact file. A malformed
  // package is therefore reported without the file being read. The root is decoded last, so a bad
  // hex root surfaces only after the artifact has loaded. Omitted arguments leave their fields
  // empty. After a false return some fields may already be filled, so callers must stop there.
  bool prepare(const char* function, std::string_view read_context, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames) {
    Args matched;
    std::string_view package_json;
    std::optional<std::string_view> path, root_hex;
    if (!match({function, kDeliveryVerifyParams}, args, nargs, kwnames, matched) ||
        !arg_str(matched[0], "delivery_proof_package_json", package_json) ||
        !arg_opt_str(matched[1], "artifact_path", path) ||
        !arg_opt_str(matched[2], "trusted_checkpoint_log_root_hex", root_hex))
      return false;
    if (!from_json("parse delivery proof package", package_json, package)) return false;
    if (path) {
      // The context string comes from the caller, so a read failure can name which of the two
      // verifications was running.
      auto bytes = read_validated_file_bytes(*path, read_context);
      if (!bytes) return py_err(bytes.error()), false;
      artifact = std::move(*bytes);
    }
    if (root_hex) {
      auto root = codec::parse_hash32_hex(*root_hex);
      if (!root) return py_err(root.error()), false;
      trusted_root = *root;
    }
    return true;
  }

  // Keeps "no artifact given" apart from "artifact with no bytes": without a path the result is
  // nullopt, while a zero-length artifact gives a present span of size 0. The span borrows from
  // the artifact field, so this object must outlive its use and the field must not be reassigned
  // meanwhile.
  std::optional<std::span<const uint8_t>> artifact_bytes() const {
    if (!artifact) return std::nullopt;
    return std::span<const uint8_t>(*artifact);
  }
};

PyObject* verify_delivery_proof_package_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    DeliveryInputs in;
    if (!in.prepare("verify_delivery_proof_package_json", "read artifact for delivery proof verification", args, nargs,
                    kwnames))
      return nullptr;
    // The local inputs object stays alive through the call, which keeps the borrowed artifact span
    // valid.
    auto bytes =
        delivery::verify_delivery_proof_package_against_root(in.package, in.artifact_bytes(), in.trusted_root);
    if (!bytes) return py_err_display(bytes.error());
    return to_py_bytes(*bytes);
  });
}

PyObject* verify_delivery_proof_package_report_json(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                                    PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    DeliveryInputs in;
    if (!in.prepare("verify_delivery_proof_package_report_json", "read artifact for delivery proof report verification",
                    args, nargs, kwnames))
      return nullptr;
    // The verification outcome is not tested here: the report is serialized whatever it says.
    // Python callers must read the report, whereas the function above raises an error when
    // verification fails.
    auto result =
        delivery::verify_delivery_proof_package_with_report(in.package, in.artifact_bytes(), in.trusted_root);
    return to_json(result.report);
  });
}

PyObject* compute_source_root_hash_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a;
    std::string_view text;
    if (!match({"compute_source_root_hash_json", kSourceFilesParams}, args, nargs, kwnames, a) ||
        !arg_str(a[0], "source_files_json", text))
      return nullptr;
    std::vector<dataset::SourceFileEntry> files;
    if (!from_json("parse source files for source root hash", text, files)) return nullptr;
    // Entries are validated before hashing, and a rejected list raises an error instead of
    // yielding a root. The hash call itself has no error check, so this order matters.
    if (auto valid = dataset::validate_source_files_for_canonicalization(files); !valid) return py_err(valid.error());
    // Returned as hex text, unlike the file roots in hashing.cpp, which are returned as raw bytes.
    return to_py_str(codec::hex_encode(dataset::compute_source_root_hash(files)));
  });
}

PyObject* validate_source_manifest_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a;
    std::string_view text;
    if (!match({"validate_source_manifest_json", kSourceManifestParams}, args, nargs, kwnames, a) ||
        !arg_str(a[0], "manifest_json", text))
      return nullptr;
    dataset::SourceManifest manifest;
    if (!from_json("parse source manifest for validation", text, manifest)) return nullptr;
    // Success carries no data: a valid manifest gives None and an invalid one raises, so callers
    // should not test the return value for truth.
    if (auto valid = dataset::validate_source_manifest(manifest); !valid) return py_err(valid.error());
    Py_RETURN_NONE;
  });
}

}  // namespace

// Defined outside the unnamed namespace and non-const, so these have external linkage and other
// source files can refer to them, while the functions they point to stay local.
PyMethodDef compute_source_root_hash_json_def = {"compute_source_root_hash_json",
                                                 as_cfunction(compute_source_root_hash_json), kFastCallFlags,
                                                 "compute_source_root_hash_json(source_files_json)\n--\n\n"};
PyMethodDef validate_source_manifest_json_def = {"validate_source_manifest_json",
                                                 as_cfunction(validate_source_manifest_json), kFastCallFlags,
                                                 "validate_source_manifest_json(manifest_json)\n--\n\n"};

PyMethodDef build_delivery_proof_package_json_def = {
    "build_delivery_proof_package_json", as_cfunction(build_delivery_proof_package_json), kFastCallFlags,
    "build_delivery_proof_package_json(range_proof_package_json, checkpoint_manifest_json, lineage_envelopes, "
    "signature_bundle)\n--\n\n"};
// The defaults shown here are documentation for Python's introspection; kDeliveryVerifyParams is
// what the call is matched against, so both must change together.
PyMethodDef verify_delivery_proof_package_json_def = {
    "verify_delivery_proof_package_json", as_cfunction(verify_delivery_proof_package_json), kFastCallFlags,
    "verify_delivery_proof_package_json(delivery_proof_package_json, artifact_path=None, "
    "trusted_checkpoint_log_root_hex=None)\n--\n\n"};
PyMethodDef verify_delivery_proof_package_report_json_def = {
    "verify_delivery_proof_package_report_json", as_cfunction(verify_delivery_proof_package_report_json),
    kFastCallFlags,
    "verify_delivery_proof_package_report_json(delivery_proof_package_json, artifact_path=None, "
    "trusted_checkpoint_log_root_hex=None)\n--\n\n"};

PyMethodDef build_checkpoint_manifest_json_def = {
    "build_checkpoint_manifest_json", as_cfunction(build_checkpoint_manifest_json), kFastCallFlags,
    "build_checkpoint_manifest_json(checkpoint_id, checkpoint_time_window, published_artifacts_json, lineage_refs, "
    "checkpoint_signature_bundle, prior_checkpoint_ref)\n--\n\n"};

}  // namespace kestrum::py
