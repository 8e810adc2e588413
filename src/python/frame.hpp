// The call frame shared by every host function and method: argument matching, argument
// conversion, result conversion and the mapping of core errors to Python exceptions.
#pragma once

#define PY_SSIZE_T_CLEAN
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#include <Python.h>

#include <cxxabi.h>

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
#include "stop.hpp"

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

// Up to twelve matched arguments (borrowed references; null when omitted).
struct Args {
  PyObject* slot[12] = {};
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

// Whether this thread holds the interpreter lock as far as the frame knows: false while
// a call runs without it. A thread that the interpreter ends while it takes the lock
// back (a daemon thread at exit) unwinds with this still false, and the references the
// call holds are then left alone rather than released without the lock.
bool holds_interpreter_lock();

// Holds new references taken during conversion and releases them at the end of a call.
struct KeepAlive {
  std::vector<PyObject*> refs;
  ~KeepAlive() {
    if (!holds_interpreter_lock()) return;
    for (PyObject* r : refs) Py_DECREF(r);
  }
};

// A bytes-like object (the buffer protocol, C-contiguous), held until the call ends:
// while it is held a bytearray cannot be resized under the core.
struct HeldBuffer {
  Py_buffer view{};
  bool held = false;
  HeldBuffer() = default;
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
  ~HeldBuffer() {
    if (held && holds_interpreter_lock()) PyBuffer_Release(&view);
  }
  std::span<const uint8_t> bytes() const {
    return {static_cast<const uint8_t*>(view.buf), static_cast<size_t>(view.len)};
  }
};
bool arg_buffer(PyObject* obj, const char* name, HeldBuffer& out);

bool arg_str(PyObject* obj, const char* name, std::string_view& out);
bool arg_opt_str(PyObject* obj, const char* name, std::optional<std::string_view>& out);
bool arg_bytes(PyObject* obj, const char* name, std::span<const uint8_t>& out);
bool arg_u64(PyObject* obj, const char* name, uint64_t& out);
bool arg_opt_u64(PyObject* obj, const char* name, std::optional<uint64_t>& out);
bool arg_i64(PyObject* obj, const char* name, int64_t& out);
// True or False; a missing argument is False.
bool arg_flag(PyObject* obj, const char* name, bool& out);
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

// One host call's view of the interpreter while the core runs: whether the call runs
// without the interpreter lock, and its stop check (Ctrl-C).
//
// With `unlock` the lock is released on construction and taken back by `relock` (or on
// destruction, also when the core throws), so other Python threads run meanwhile. The
// core never touches Python objects; the arguments it reads stay valid because the
// caller holds them and the conversions hold what they borrowed.
//
// The stop check runs the interpreter's signal handlers and answers true when one of
// them raised (KeyboardInterrupt); a true answer is remembered. Without the lock it takes
// the lock only for the check, at most every 50 ms, so a long read or wait costs the
// other threads nothing.
class CallScope {
 public:
  explicit CallScope(bool unlock);
  ~CallScope() { relock(); }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  void relock();
  const StopCheck* stop_check() const { return &check_; }

 private:
  bool stop();

  PyThreadState* released_ = nullptr;
  bool stopped_ = false;
  int64_t last_check_ns_ = 0;
  StopCheck check_;
};

// The exception class for broken internal invariants (derived from BaseException).
PyObject* panic_exception();

// Runs a host call body: C++ failures never unwind into the interpreter. A broken
// invariant raises the panic exception, an allocation failure MemoryError, any other
// C++ exception (the standard library's) the panic exception. The one unwinding let
// through is a thread being ended by the interpreter (at exit: pthread_exit's forced
// unwinding), which must run to its end; so there is no catch-all here, since a
// catch-all catches that unwinding too, and a C++ runtime need not let it be thrown on
// again (libc++abi ends the process instead). The core throws nothing else.
template <class F>
PyObject* guarded(F&& body) {
  try {
    return body();
  } catch (const InvariantFailure& e) {
    PyErr_SetString(panic_exception(), e.message.c_str());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(panic_exception(), e.what());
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
