// The host class S3StorageAdaptor: deterministic object keys, URIs and put receipts.
#include "functions.hpp"

#include <memory>

#include "storage/s3_storage.hpp"

namespace kestrum::py {

namespace {

using S3 = storage::DeterministicS3StorageAdaptor;

constexpr const char* kS3 = "S3StorageAdaptor";
// base_prefix isn't marked optional, yet s3_new accepts None for it. So S3StorageAdaptor("b",
// None) is valid, while leaving the second argument out is not.
constexpr Param kNewParams[] = {{"bucket"}, {"base_prefix"}};
constexpr Param kObjectNameParams[] = {{"object_name"}};
constexpr Param kKeyParams[] = {{"key"}};
constexpr Param kPutParams[] = {{"key"}, {"bytes"}, {"content_type"}};

// The const reference lets the methods below call only const members, so key, URI and put calls
// can't replace the adaptor's settings.
const S3& s3(PyObject* self) {
  return held<S3>(self);
}

// Copies both texts into an adaptor that the new Python object owns. Construction gives no result
// to check, unlike the factories of the public RPC adaptor.
PyObject* s3_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Args a;
    std::string_view bucket;
    std::optional<std::string_view> base_prefix;
    if (!match({"__new__", kNewParams, kS3}, args, kwargs, a) || !arg_str(a[0], "bucket", bucket) ||
        !arg_opt_str(a[1], "base_prefix", base_prefix))
      return nullptr;
    // The prefix is rebuilt as an optional string so that None stays absent and doesn't turn into
    // an empty prefix.
    return new_holder(type,
                      std::make_unique<S3>(std::string(bucket),
                                           base_prefix ? std::optional<std::string>(*base_prefix) : std::nullopt));
  });
}

// The key comes back as a plain Python str, not JSON, and has no error result to translate.
PyObject* s3_build_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a;
    std::string_view name;
    if (!match({"build_key", kObjectNameParams, kS3}, args, nargs, kwnames, a) || !arg_str(a[0], "object_name", name))
      return nullptr;
    return to_py_str(s3(self).build_key(name));
  });
}

// Takes a key, such as one from build_key, and not an object name; build_key isn't applied here.
PyObject* s3_build_uri(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a;
    std::string_view key;
    if (!match({"build_uri", kKeyParams, kS3}, args, nargs, kwnames, a) || !arg_str(a[0], "key", key)) return nullptr;
    return to_py_str(s3(self).build_uri(key));
  });
}

// Fills the request field by field from the arguments, and put_bytes runs before this call
// returns, so the argument objects outlive the request. The receipt comes back as JSON text, and a
// failed put raises.
PyObject* s3_put_bytes_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a;
    storage::S3PutRequest request;
    if (!match({"put_bytes_json", kPutParams, kS3}, args, nargs, kwnames, a) || !arg_str(a[0], "key", request.key) ||
        !arg_bytes(a[1], "bytes", request.bytes) || !arg_str(a[2], "content_type", request.content_type))
      return nullptr;
    auto stored = s3(self).put_bytes(request);
    if (!stored) return py_err(stored.error());
    return to_json(*stored);
  });
}

// The null entry ends the table. Parameter names here repeat those of the Param tables and must
// change with them.
PyMethodDef s3_methods[] = {
    {"build_key", as_cfunction(s3_build_key), kFastCallFlags, "build_key($self, object_name)\n--\n\n"},
    {"build_uri", as_cfunction(s3_build_uri), kFastCallFlags, "build_uri($self, key)\n--\n\n"},
    {"put_bytes_json", as_cfunction(s3_put_bytes_json), kFastCallFlags,
     "put_bytes_json($self, key, bytes, content_type)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// s3_new does all the construction, so no tp_init slot is given; the zero slot ends the list.
PyType_Slot s3_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(s3_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_holder<S3>)},
    {Py_tp_methods, s3_methods},
    {Py_tp_doc, const_cast<char*>("S3StorageAdaptor(bucket, base_prefix)\n--\n\n"
                                  "Deterministic S3 object keys, URIs and put receipts.")},
    {0, nullptr},
};

// The instance size must be that of the Holder which s3_new fills and dealloc_holder<S3> releases.
PyType_Spec s3_spec = {
    "kestrum._core.S3StorageAdaptor", sizeof(Holder<S3>), 0, Py_TPFLAGS_DEFAULT, s3_slots,
};

}  // namespace

// Gives the caller a new reference, or nullptr with a Python exception set.
PyObject* make_s3_storage_adaptor_type() {
  return PyType_FromSpec(&s3_spec);
}

}  // namespace kestrum::py
