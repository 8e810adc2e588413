// The extension module kestrum._core: created once per process, with its classes and
// functions registered in a fixed order.
#include "functions.hpp"

namespace kestrum::py {

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "kestrum's native core: hashing (BLAKE3, SHA-256), content descriptors, Bao ranges, signed "
    "releases, packages and their checks, key files, outputs that appear whole, and proof logs. "
    "Functions take and give JSON texts; the library `kestrum` is the typed interface over them.",
    0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* the_module = nullptr;
int64_t first_interpreter = -1;

PyObject* create_module() {
  PyObject* m = PyModule_Create(&module_def);
  if (!m) return nullptr;
  // The panic exception comes last, after the classes and functions.
  if (!register_classes(m) || !register_functions(m) || !register_later_classes(m) || !panic_exception() ||
      PyModule_AddObjectRef(m, "PanicException", panic_exception()) != 0) {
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
