// Host functions over BLAKE3: digests of byte strings and content roots of files.
#include "functions.hpp"

#include "crypto/blake3.hpp"
#include "files/admission.hpp"
#include "files/roots.hpp"

namespace kestrum::py {

namespace {

// Each host function runs its body inside guarded, matches the call against its parameter table,
// converts the arguments to C++ values and returns bytes or a list of bytes. A step that fails has
// its error raised and the function returns null. Both file functions go through
// hash_file_root_bytes, so the single and batch forms admit paths and raise errors alike. The
// functions keep no state between calls, and the method definitions at the end carry them out of
// the unnamed namespace.
constexpr Param kDataParams[] = {{"data"}};
constexpr Param kDataThreadsParams[] = {{"data"}, {"num_threads"}};
constexpr Param kChunksParams[] = {{"chunks"}, {"num_threads"}};
constexpr Param kFileRootParams[] = {{"path"}, {"chunk_size"}, {"num_threads"}};
constexpr Param kFileRootsParams[] = {{"paths"}, {"chunk_size"}, {"num_threads"}};

// The content root of an admitted file; failures raised by kind.
bool hash_file_root_bytes(std::string_view path, uint64_t chunk_size, Hash32& out) {
  // The canonical path from admission is what gets hashed; passing the raw path on would bypass
  // that step. The comma operator discards py_err's value and yields false, which callers turn
  // into a null return.
  auto canonical = validate_input_path(path);
  if (!canonical) return py_err(canonical.error()), false;
  auto root = hash_file_streaming_root(*canonical, chunk_size);
  // The streaming hash's error text is wrapped as an I/O error with its context here, while
  // admission errors above are raised as they come. The output is written only after success.
  if (!root) return py_err(KestrumError::io("hash file root", std::move(root.error().text))), false;
  out = *root;
  return true;
}

PyObject* blake3_hash(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a;
    std::span<const uint8_t> data;
    if (!match({"blake3_hash", kDataParams}, args, nargs, kwnames, a) || !arg_bytes(a[0], "data", data)) return nullptr;
    return to_py_bytes(crypto::blake3(data));
  });
}

PyObject* blake3_hash_mt(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a;
    std::span<const uint8_t> data;
    uint64_t threads;
    // The uninitialized thread count is read only once arg_u64 has succeeded, because the || chain
    // stops at the first failure.
    if (!match({"blake3_hash_mt", kDataThreadsParams}, args, nargs, kwnames, a) || !arg_bytes(a[0], "data", data) ||
        !arg_u64(a[1], "num_threads", threads))
      return nullptr;
    return to_py_bytes(crypto::blake3_hash_with_threads(data, threads));
  });
}

PyObject* batch_blake3_hash(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a;
    ByteChunks chunks;
    std::optional<uint64_t> threads;
    if (!match({"batch_blake3_hash", kChunksParams}, args, nargs, kwnames, a) ||
        !arg_byte_chunks(a[0], "chunks", chunks) || !arg_opt_u64(a[1], "num_threads", threads))
      return nullptr;
    std::vector<Hash32> digests;
    digests.reserve(chunks.views.size());
    // Chunks are hashed one after another, and the thread count applies within each chunk: 3
    // chunks with num_threads 4 means three successive hashes of up to 4 threads. None falls back
    // to 1. Digests keep the input order.
    for (auto chunk : chunks.views) digests.push_back(crypto::blake3_hash_with_threads(chunk, threads.value_or(1)));
    return to_py_bytes_list(digests);
  });
}

PyObject* blake3_hash_file_root(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a;
    std::string_view path;
    uint64_t chunk_size;
    std::optional<uint64_t> threads;  // accepted; files are hashed on the calling thread
    if (!match({"blake3_hash_file_root", kFileRootParams}, args, nargs, kwnames, a) || !arg_str(a[0], "path", path) ||
        !arg_u64(a[1], "chunk_size", chunk_size) || !arg_opt_u64(a[2], "num_threads", threads))
      return nullptr;
    Hash32 root;
    if (!hash_file_root_bytes(path, chunk_size, root)) return nullptr;
    return to_py_bytes(root);
  });
}

PyObject* batch_blake3_hash_file_roots(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a;
    KeepAlive keep;
    std::vector<std::string_view> paths;
    uint64_t chunk_size;
    std::optional<uint64_t> threads;  // accepted; files are hashed on the calling thread
    if (!match({"batch_blake3_hash_file_roots", kFileRootsParams}, args, nargs, kwnames, a) ||
        !arg_str_list(a[0], "paths", paths, keep) || !arg_u64(a[1], "chunk_size", chunk_size) ||
        !arg_opt_u64(a[2], "num_threads", threads))
      return nullptr;
    // Sized up front so that each root lands at its path's index. The first failing path ends the
    // call and drops the roots already computed; an empty list gives an empty list.
    std::vector<Hash32> roots(paths.size());
    for (size_t i = 0; i < paths.size(); ++i)
      if (!hash_file_root_bytes(paths[i], chunk_size, roots[i])) return nullptr;
    return to_py_bytes_list(roots);
  });
}

}  // namespace

// CPython keeps a pointer to a method definition, so these need static storage. The text before
// the "--" marker becomes the function's __text_signature__ and must follow its parameter table.
PyMethodDef blake3_hash_def = {"blake3_hash", as_cfunction(blake3_hash), kFastCallFlags, "blake3_hash(data)\n--\n\n"};
PyMethodDef blake3_hash_mt_def = {"blake3_hash_mt", as_cfunction(blake3_hash_mt), kFastCallFlags,
                                  "blake3_hash_mt(data, num_threads)\n--\n\n"};
PyMethodDef blake3_hash_file_root_def = {"blake3_hash_file_root", as_cfunction(blake3_hash_file_root), kFastCallFlags,
                                         "blake3_hash_file_root(path, chunk_size, num_threads)\n--\n\n"};
PyMethodDef batch_blake3_hash_def = {"batch_blake3_hash", as_cfunction(batch_blake3_hash), kFastCallFlags,
                                     "batch_blake3_hash(chunks, num_threads)\n--\n\n"};
PyMethodDef batch_blake3_hash_file_roots_def = {"batch_blake3_hash_file_roots",
                                                as_cfunction(batch_blake3_hash_file_roots), kFastCallFlags,
                                                "batch_blake3_hash_file_roots(paths, chunk_size, num_threads)\n--\n\n"};

}  // namespace kestrum::py
