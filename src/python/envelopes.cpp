// Host functions over signing keys and envelopes.
#include "functions.hpp"

#include "envelope/attestation.hpp"

namespace kestrum::py {

namespace {

constexpr Param kKeyParams[] = {{"signing_key_hex"}};

PyObject* key_id_from_signing_key_hex(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a;
    std::string_view key;
    if (!match({"key_id_from_signing_key_hex", kKeyParams}, args, nargs, kwnames, a) ||
        !arg_str(a[0], "signing_key_hex", key))
      return nullptr;
    auto key_id = envelope::key_id_from_signing_key_hex(key);
    if (!key_id) return py_err(key_id.error());
    return to_py_str(*key_id);
  });
}

}  // namespace

PyMethodDef key_id_from_signing_key_hex_def = {"key_id_from_signing_key_hex",
                                               as_cfunction(key_id_from_signing_key_hex), kFastCallFlags,
                                               "key_id_from_signing_key_hex(signing_key_hex)\n--\n\n"};

}  // namespace kestrum::py
