// Host functions over content descriptors and full-root proof packages.
#include "functions.hpp"

#include "codec/hex.hpp"
#include "codec/utf8.hpp"
#include "content/content.hpp"
#include "files/admission.hpp"

namespace kestrum::py {

namespace {

// The order matters: DescriptorArgs::convert reads the matched arguments by position, path at 0 up
// to created_at at 5. Entries without `true` must be passed, although None is accepted where the
// conversion is an optional one.
constexpr Param kRootParams[] = {{"path"}, {"chunk_size"}, {"num_threads"}};
constexpr Param kDescriptorParams[] = {{"path"},        {"chunk_size"}, {"num_threads"},
                                       {"artifact_id"}, {"media_type"}, {"created_at"}};
// Same names and order as kDescriptorParams, but from num_threads on the arguments may be left
// out.
constexpr Param kPackageParams[] = {
    {"path"}, {"chunk_size"}, {"num_threads", true}, {"artifact_id", true}, {"media_type", true}, {"created_at", true}};
constexpr Param kVerifyParams[] = {{"range_proof_package_json"}, {"path"}};

// The last component of a canonical path, when it is valid UTF-8.
std::string default_artifact_id(const std::string& canonical) {
  // "/data/a.bin" gives "a.bin". A path ending in a slash leaves an empty name, which becomes
  // "artifact", as does a name that is not UTF-8 and so could not go into JSON text.
  size_t slash = canonical.find_last_of('/');
  std::string name = slash == std::string::npos ? canonical : canonical.substr(slash + 1);
  if (name.empty() || !codec::is_valid_utf8(name)) return "artifact";
  return name;
}

// Admits the path (errors raised by kind), then describes the file (errors raised as
// RuntimeError "build content descriptor: ...").
std::optional<content::ContentDescriptor> descriptor_for_path(std::string_view path, uint64_t chunk_size,
                                                              const std::optional<std::string_view>& artifact_id,
                                                              const std::optional<std::string_view>& media_type,
                                                              const std::optional<std::string_view>& created_at) {
  // The comma expression sets the Python exception first and then yields nullopt. An empty result
  // therefore means an exception is pending, and callers just return nullptr.
  auto canonical = validate_input_path(path);
  if (!canonical) return py_err(canonical.error()), std::nullopt;
  // The defaults are constants or come from the path. created_at in particular falls back to a
  // fixed time and not to the clock, so describing an unchanged file twice gives the same
  // descriptor.
  auto descriptor = content::hash_file_content_descriptor(
      *canonical, chunk_size, artifact_id ? std::string(*artifact_id) : default_artifact_id(*canonical),
      std::string(media_type.value_or("application/octet-stream")),
      std::string(created_at.value_or("1970-01-01T00:00:00Z")));
  // Keeps the text of the error but replaces its kind and context.
  if (!descriptor)
    return py_err_display(KestrumError::io("build content descriptor", std::move(descriptor.error().text))),
           std::nullopt;
  return std::move(*descriptor);
}

// Matches and converts the descriptor arguments shared by three functions.
struct DescriptorArgs {
  // The views do not own their text, so this object must not outlive the call whose arguments it
  // was read from.
  std::string_view path;
  uint64_t chunk_size = 0;
  std::optional<uint64_t> num_threads;  // accepted; descriptors are hashed as described above
  std::optional<std::string_view> artifact_id, media_type, created_at;

  // `count` is the number of parameters the function declares. With 3, slots 3 to 5 are left
  // unread and the optional texts stay empty, so the defaults apply. Conversion stops at the first
  // bad argument, and its exception is the one raised.
  bool convert(const Args& a, size_t count) {
    return arg_str(a[0], "path", path) && arg_u64(a[1], "chunk_size", chunk_size) &&
           arg_opt_u64(a[2], "num_threads", num_threads) &&
           (count < 4 || (arg_opt_str(a[3], "artifact_id", artifact_id) &&
                          arg_opt_str(a[4], "media_type", media_type) && arg_opt_str(a[5], "created_at", created_at)));
  }
  std::optional<content::ContentDescriptor> describe() const {
    return descriptor_for_path(path, chunk_size, artifact_id, media_type, created_at);
  }
};

PyObject* blake3_content_root(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a;
    DescriptorArgs d;
    if (!match({"blake3_content_root", kRootParams}, args, nargs, kwnames, a) || !d.convert(a, 3)) return nullptr;
    // Builds the whole descriptor and then turns its hex root back into 32 raw bytes. The default
    // artifact id, media type and time do not affect the result.
    auto descriptor = d.describe();
    if (!descriptor) return nullptr;
    auto root = codec::parse_hash32_hex(descriptor->content_root_hash);
    if (!root) return py_err(root.error());
    return to_py_bytes(*root);
  });
}

PyObject* content_descriptor_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a;
    DescriptorArgs d;
    if (!match({"content_descriptor_json", kDescriptorParams}, args, nargs, kwnames, a) || !d.convert(a, 6))
      return nullptr;
    auto descriptor = d.describe();
    if (!descriptor) return nullptr;
    return to_json(*descriptor);
  });
}

PyObject* full_root_proof_package_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a;
    DescriptorArgs d;
    if (!match({"full_root_proof_package_json", kPackageParams}, args, nargs, kwnames, a) || !d.convert(a, 6))
      return nullptr;
    auto descriptor = d.describe();
    if (!descriptor) return nullptr;
    auto package = content::build_full_root_proof_package(*descriptor);
    // Raised as RuntimeError through py_err_display, unlike the path errors, which py_err raises
    // by kind.
    if (!package) return py_err_display(package.error());
    return to_json(*package);
  });
}

PyObject* verify_full_root_proof_package_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a;
    std::string_view package_json, path;
    if (!match({"verify_full_root_proof_package_json", kVerifyParams}, args, nargs, kwnames, a) ||
        !arg_str(a[0], "range_proof_package_json", package_json) || !arg_str(a[1], "path", path))
      return nullptr;
    content::RangeProofPackage package;
    // The package is parsed before the file is read, so malformed JSON fails without touching the
    // disk.
    if (!from_json("parse full-root proof package", package_json, package)) return nullptr;
    auto bytes = read_validated_file_bytes(path, "read file for full-root proof verification");
    if (!bytes) return py_err(bytes.error());
    if (auto verified = content::verify_full_root_proof_package(package, *bytes); !verified)
      return py_err_display(verified.error());
    // Returns the very bytes that were verified. A caller who read the file again could get
    // different content if it had changed in between. The whole file is held in memory for this.
    return to_py_bytes(*bytes);
  });
}

}  // namespace

// Python keeps a pointer to a PyMethodDef, so these live at namespace scope for the whole run. The
// text before "--" is the signature that Python's introspection shows; it is written by hand and
// must follow the parameter table when that changes.
PyMethodDef blake3_content_root_def = {"blake3_content_root", as_cfunction(blake3_content_root), kFastCallFlags,
                                       "blake3_content_root(path, chunk_size, num_threads)\n--\n\n"};
PyMethodDef content_descriptor_json_def = {
    "content_descriptor_json", as_cfunction(content_descriptor_json), kFastCallFlags,
    "content_descriptor_json(path, chunk_size, num_threads, artifact_id, media_type, created_at)\n--\n\n"};
// The "=None" parts here match the entries marked `true` in kPackageParams.
PyMethodDef full_root_proof_package_json_def = {
    "full_root_proof_package_json", as_cfunction(full_root_proof_package_json), kFastCallFlags,
    "full_root_proof_package_json(path, chunk_size, num_threads=None, artifact_id=None, media_type=None, "
    "created_at=None)\n--\n\n"};
PyMethodDef verify_full_root_proof_package_json_def = {
    "verify_full_root_proof_package_json", as_cfunction(verify_full_root_proof_package_json), kFastCallFlags,
    "verify_full_root_proof_package_json(range_proof_package_json, path)\n--\n\n"};

}  // namespace kestrum::py
