// The call frame shared by every host function and method: argument matching, argument
// conversion, result conversion and the mapping of core errors to Python exceptions.
#pragma once

#define PY_SSIZE_T_CLEAN
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#include <Python.h>

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "hash32.hpp"
#include "net/patience.hpp"

namespace kestrum::py {

// --- declarations ------------------------------------------------------------------

struct Param {
  const char* name;
  const char* default_text = nullptr;  // as the text signature shows it; null: required
  constexpr bool may_be_omitted() const { return default_text != nullptr; }
};

// A function or method as the caller sees it. `owner` is the class name for methods.
struct Signature {
  const char* name;
  std::span<const Param> params;
  const char* owner = nullptr;
};

// Up to eight matched arguments (borrowed references; null when omitted).
struct Args {
  PyObject* slot[8] = {};
  PyObject* operator[](size_t i) const { return slot[i]; }
};

// Places positional and keyword arguments (vectorcall form) into parameter slots.
// On failure a TypeError is set and false returned.
bool match(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Args& out);
// The same for the tuple-and-dict form (constructors).
bool match(const Signature& sig, PyObject* args, PyObject* kwargs, Args& out);

// --- argument conversion ---------------------------------------------------------
// Each returns false with the Python exception set; a TypeError is reported as
// "argument '<name>': <reason>".

// Holds new references taken during conversion and releases them at the end of a call.
struct KeepAlive {
  std::vector<PyObject*> refs;
  ~KeepAlive() {
    for (PyObject* r : refs) Py_DECREF(r);
  }
};

bool arg_str(PyObject* obj, const char* name, std::string_view& out);
bool arg_opt_str(PyObject* obj, const char* name, std::optional<std::string_view>& out);
bool arg_bytes(PyObject* obj, const char* name, std::span<const uint8_t>& out);
bool arg_u64(PyObject* obj, const char* name, uint64_t& out);
bool arg_opt_u64(PyObject* obj, const char* name, std::optional<uint64_t>& out);
bool arg_i64(PyObject* obj, const char* name, int64_t& out);
// A real number (an int or a float, or anything with __float__); `None` is refused.
bool arg_f64(PyObject* obj, const char* name, double& out);
bool arg_str_list(PyObject* obj, const char* name, std::vector<std::string_view>& out, KeepAlive& keep);

// A sequence of byte sequences. `bytes` elements are read in place (kept alive by
// `keep`); other sequences of integers 0..255 are copied into `storage`.
struct ByteChunks {
  std::vector<std::span<const uint8_t>> views;
  std::vector<std::vector<uint8_t>> storage;
  std::vector<PyObject*> keep;
  ~ByteChunks();
};
bool arg_byte_chunks(PyObject* obj, const char* name, ByteChunks& out);

// --- results -------------------------------------------------------------------------

PyObject* to_py_str(std::string_view s);
PyObject* to_py_bytes(std::span<const uint8_t> b);
inline PyObject* to_py_bytes(const Hash32& h) {
  return to_py_bytes(std::span<const uint8_t>(h));
}
PyObject* to_py_bytes_list(const std::vector<Hash32>& list);

// --- errors --------------------------------------------------------------------------

// Raises the exception for a core error by its kind (ValueError, OSError, TypeError,
// RuntimeError) with the error's display text, and each of the error's details as an
// attribute of the exception; returns null. An exception raised while the core ran (a
// signal handler's KeyboardInterrupt, by way of stop_check) is raised instead, with
// the details attached to it.
PyObject* py_err(const KestrumError& error);

// Lets a long core operation stop on Ctrl-C: runs the interpreter's signal handlers
// (with the interpreter lock held) and answers true when one of them raised.
net::StopCheck stop_check();

// The exception class for broken internal invariants (derived from BaseException).
PyObject* panic_exception();

// Runs a host call body: C++ failures never unwind into the interpreter. A broken
// invariant raises the panic exception, an allocation failure MemoryError.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const InvariantFailure& e) {
    PyErr_SetString(panic_exception(), e.message.c_str());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(panic_exception(), e.what());
  } catch (...) {
    PyErr_SetString(panic_exception(), "unknown panic");
  }
  return nullptr;
}

// --- classes ---------------------------------------------------------------------------

// An instance of a host class that owns one core object.
template <class T>
struct Holder {
  PyObject ob_base;  // the object header (PyObject_HEAD)
  T* impl;
};

template <class T>
T& held(PyObject* self) {
  return *reinterpret_cast<Holder<T>*>(self)->impl;
}

// A new instance of `type` owning `impl`.
template <class T>
PyObject* new_holder(PyTypeObject* type, std::unique_ptr<T> impl) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (!self) return nullptr;
  reinterpret_cast<Holder<T>*>(self)->impl = impl.release();
  return self;
}

template <class T>
void dealloc_holder(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<Holder<T>*>(self)->impl;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// The signature of a fast-call function with keywords.
using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

inline PyCFunction as_cfunction(FastFunction f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

constexpr int kFastCallFlags = METH_FASTCALL | METH_KEYWORDS;

}  // namespace kestrum::py
