/*
 * Carries a host call across the border between Python and C++. `match` sorts the arguments into
 * slots, the `arg_` functions turn slots into C++ values, and the `to_py_` functions and `py_err`
 * make the result or the exception. Converted text and bytes are mostly views into Python objects,
 * so those objects must stay alive until the core function has returned. CallScope can release the
 * interpreter lock in between; its `relock` must run before Python objects are touched again.
 * Failures follow the interpreter's convention: false or null is returned with an exception set.
 */
#include "frame.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <utility>

namespace kestrum::py {

namespace {

// Gives the name shown in argument errors: "Owner.name()" for a signature with an owner, "name()"
// without one.
std::string full_name(const Signature& sig) {
  std::string name;
  if (sig.owner) {
    name += sig.owner;
    name += '.';
  }
  name += sig.name;
  name += "()";
  return name;
}

// Returns false in every case, so that a failing check can raise and return in one statement.
bool type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

// Words the error as Python does for its own functions. `required` counts the leading parameters
// that cannot be left out: with two parameters, the second optional, and three arguments given,
// the text is "f() takes from 1 to 2 positional arguments but 3 were given".
bool too_many_positional(const Signature& sig, size_t given) {
  size_t total = sig.params.size();
  size_t required = 0;
  while (required < total && !sig.params[required].may_be_omitted()) ++required;
  std::string msg = full_name(sig) + " takes ";
  if (required != total) {
    msg += "from " + std::to_string(required) + " to " + std::to_string(total);
  } else {
    msg += std::to_string(total);
  }
  msg += " positional arguments but " + std::to_string(given) + (given == 1 ? " was given" : " were given");
  return type_error(msg);
}

// Collects all missing names before raising, so the caller learns of them in one error. It relies
// on unfilled slots being null; an omitted optional parameter stays null and is left for its
// converter to interpret.
bool check_missing(const Signature& sig, const Args& out) {
  std::vector<const char*> missing;
  for (size_t i = 0; i < sig.params.size(); ++i)
    if (!out.slot[i] && !sig.params[i].may_be_omitted()) missing.push_back(sig.params[i].name);
  if (missing.empty()) return true;
  std::string msg = full_name(sig) + " missing " + std::to_string(missing.size()) + " required positional argument" +
                    (missing.size() == 1 ? "" : "s") + ": ";
  // Joins the names as Python does: two give "'a' and 'b'", three give "'a', 'b', and 'c'".
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i) {
      if (missing.size() > 2) msg += ',';
      msg += i + 1 == missing.size() ? " and " : " ";
    }
    msg += '\'';
    msg += missing[i];
    msg += '\'';
  }
  return type_error(msg);
}

// Places one keyword argument; `name` is the keyword as given.
bool place_keyword(const Signature& sig, PyObject* name, PyObject* value, Args& out) {
  for (size_t i = 0; i < sig.params.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(name, sig.params[i].name) == 0) {
      // A filled slot means the parameter already came by position or by an earlier keyword.
      if (out.slot[i])
        return type_error(full_name(sig) + " got multiple values for argument '" + sig.params[i].name + "'");
      // The slot borrows the reference; the caller's argument array or dict keeps the object alive
      // during the call.
      out.slot[i] = value;
      return true;
    }
  }
  PyErr_Clear();
  PyObject* text = PyObject_Str(name);
  if (!text) return false;
  Py_ssize_t size;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  // A name with no UTF-8 form, such as one with a lone surrogate, is shown as "?". The error of
  // that failed encoding is cleared below so that the TypeError about the keyword is the one
  // raised.
  std::string shown = utf8 ? std::string(utf8, static_cast<size_t>(size)) : std::string("?");
  PyErr_Clear();
  Py_DECREF(text);
  return type_error(full_name(sig) + " got an unexpected keyword argument '" + shown + "'");
}

// The qualified name of an object's type, for conversion messages.
std::string type_name(PyObject* obj) {
  PyObject* qualname = PyType_GetQualName(Py_TYPE(obj));
  std::string name = "?";
  if (qualname) {
    Py_ssize_t size;
    const char* utf8 = PyUnicode_AsUTF8AndSize(qualname, &size);
    if (utf8) name.assign(utf8, static_cast<size_t>(size));
    Py_DECREF(qualname);
  }
  PyErr_Clear();
  return name;
}

// A conversion failure of the "wrong object" sort, before the argument name is added.
bool downcast_error(PyObject* obj, const char* target) {
  return type_error("'" + type_name(obj) + "' object cannot be converted to '" + target + "'");
}

// Re-raises a TypeError from converting argument `name` as
// "argument '<name>': <text>", keeping its cause; other exceptions pass unchanged.
bool argument_error(const char* name) {
  // An OverflowError or UnicodeEncodeError leaves here as it was raised. The result is false on
  // every path, which lets converters write `convert(...) || argument_error(name)`.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  PyObject *type, *value, *traceback;
  // Fetching clears the pending exception and hands over three references. It has to be cleared
  // because `PyObject_Str` below may run Python code, which must not start with an exception set.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyObject* text = value ? PyObject_Str(value) : nullptr;
  // The cause is a new reference, so it outlives the release of `value` below and has to be
  // released on each early return.
  PyObject* cause = value ? PyException_GetCause(value) : nullptr;
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  // The text could not be made, so the exception raised by that attempt stays pending in place of
  // the first one.
  if (!text) {
    Py_XDECREF(cause);
    return false;
  }
  PyObject* message = PyUnicode_FromFormat("argument '%s': %U", name, text);
  Py_DECREF(text);
  if (!message) {
    Py_XDECREF(cause);
    return false;
  }
  PyObject* error = PyObject_CallFunctionObjArgs(PyExc_TypeError, message, nullptr);
  Py_DECREF(message);
  if (!error) {
    Py_XDECREF(cause);
    return false;
  }
  if (cause) PyException_SetCause(error, cause);  // steals the reference
  PyErr_SetObject(PyExc_TypeError, error);
  Py_DECREF(error);
  return false;
}

// The view points at the UTF-8 form that the str object caches, so it is valid for as long as that
// object lives and must not be kept beyond it.
bool str_view(PyObject* obj, std::string_view& out) {
  if (!PyUnicode_Check(obj)) return downcast_error(obj, "PyString");
  Py_ssize_t size;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (!utf8) return false;
  out = std::string_view(utf8, static_cast<size_t>(size));
  return true;
}

bool u64_value(PyObject* obj, uint64_t& out) {
  // Accepts an int or an object with `__index__`; a float is refused with a TypeError instead of
  // being truncated.
  PyObject* index = PyNumber_Index(obj);
  if (!index) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  // The largest value, 2^64-1, has the same bits as the error return, so only a pending exception
  // tells them apart.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool u8_value(PyObject* obj, uint8_t& out) {
  long v;
  // An int is read directly, which spares the extra object reference for each element of a long
  // byte list.
  if (PyLong_Check(obj)) {
    v = PyLong_AsLong(obj);
  } else {
    PyObject* index = PyNumber_Index(obj);
    if (!index) return false;
    v = PyLong_AsLong(index);
    Py_DECREF(index);
  }
  if (v == -1 && PyErr_Occurred()) return false;
  // 255 is the last value accepted; 256 and -1 raise OverflowError, which `argument_error` passes
  // on without the argument's name.
  if (v < 0 || v > 255) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<uint8_t>(v);
  return true;
}

// Walks a sequence argument (not a str) and hands each element to `element`.
template <class F>
bool for_each_in_sequence(PyObject* obj, F&& element, Py_ssize_t& hint) {
  // A str is itself a sequence of one-character strings, so without this check "abc" would pass as
  // a list of three texts.
  if (PyUnicode_Check(obj)) return type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(obj)) return downcast_error(obj, "Sequence");
  // The length is only a hint for reserving room: an object may report any length, so
  // it is believed only up to a bound, and the elements themselves decide.
  constexpr Py_ssize_t kMostBelieved = 1 << 16;
  // Written before the first element is handed over, so `element` can read it through a captured
  // reference. A failing length lookup does not fail the conversion; the hint just becomes 0.
  hint = PySequence_Size(obj);
  if (hint < 0) {
    PyErr_Clear();
    hint = 0;
  }
  hint = std::min(hint, kMostBelieved);
  PyObject* iter = PyObject_GetIter(obj);
  if (!iter) return false;
  while (PyObject* item = PyIter_Next(iter)) {
    // `element` takes over the reference to `item` and must release or store it, also when it
    // returns false, since nothing here releases it.
    bool ok = element(item);
    if (!ok) {
      Py_DECREF(iter);
      return false;
    }
  }
  Py_DECREF(iter);
  // `PyIter_Next` returns null both at the end and on an error, and only a pending exception shows
  // which it was.
  return !PyErr_Occurred();
}

bool byte_sequence(PyObject* obj, std::vector<uint8_t>& out) {
  Py_ssize_t hint = 0;
  return for_each_in_sequence(
      obj,
      [&](PyObject* item) {
        // True only at the first element, because a failed conversion ends the walk; the hint is
        // therefore used once.
        if (out.empty() && hint > 0) out.reserve(static_cast<size_t>(hint));
        uint8_t v;
        bool ok = u8_value(item, v);
        Py_DECREF(item);
        if (ok) out.push_back(v);
        return ok;
      },
      hint);
}

}  // namespace

// --- matching ------------------------------------------------------------------------

bool match(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Args& out) {
  // `out.slot` has a fixed size, so the count is checked before any slot is written.
  if (sig.params.size() > std::size(out.slot)) invariant_failure("a host function declares too many parameters");
  size_t given = static_cast<size_t>(nargs);
  // With as many positional arguments as parameters and no keywords, nothing can be missing,
  // duplicated or unknown, so the checks below are skipped.
  if (given == sig.params.size() && !kwnames) {  // the common case: everything by position
    for (size_t i = 0; i < given; ++i) out.slot[i] = args[i];
    return true;
  }
  if (given > sig.params.size()) return too_many_positional(sig, given);
  for (size_t i = 0; i < given; ++i) out.slot[i] = args[i];
  if (kwnames) {
    // In the fast call convention the keyword values follow the positional ones in `args`. With
    // one positional argument and keywords (b, c), b is `args[1]` and c is `args[2]`.
    Py_ssize_t count = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k)
      if (!place_keyword(sig, PyTuple_GetItem(kwnames, k), args[given + static_cast<size_t>(k)], out)) return false;
  }
  return check_missing(sig, out);
}

// The form for constructors, which receive a tuple and a dict instead of an array. The slots again
// borrow their references, here from those two containers.
bool match(const Signature& sig, PyObject* args, PyObject* kwargs, Args& out) {
  if (sig.params.size() > std::size(out.slot)) invariant_failure("a host function declares too many parameters");
  size_t given = static_cast<size_t>(PyTuple_Size(args));
  if (given > sig.params.size()) return too_many_positional(sig, given);
  for (size_t i = 0; i < given; ++i) out.slot[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value))
      if (!place_keyword(sig, key, value, out)) return false;
  }
  return check_missing(sig, out);
}

// --- conversion ----------------------------------------------------------------------

bool arg_str(PyObject* obj, const char* name, std::string_view& out) {
  return str_view(obj, out) || argument_error(name);
}

bool arg_opt_str(PyObject* obj, const char* name, std::optional<std::string_view>& out) {
  // Null stands for an argument left out and is treated like None.
  if (!obj || obj == Py_None) {
    out.reset();
    return true;
  }
  std::string_view v;
  if (!arg_str(obj, name, v)) return false;
  out = v;
  return true;
}

bool arg_bytes(PyObject* obj, const char* name, std::span<const uint8_t>& out) {
  // `downcast_error` returns false, so `argument_error` always runs after it and adds the name.
  // Subclasses of bytes are accepted; a bytearray is not, as its contents could change while they
  // are viewed.
  if (!PyBytes_CheckExact(obj) && !PyBytes_Check(obj)) return downcast_error(obj, "PyBytes") || argument_error(name);
  char* data;
  Py_ssize_t size;
  // Because a size is asked for, zero bytes inside the data are allowed.
  if (PyBytes_AsStringAndSize(obj, &data, &size) != 0) return argument_error(name);
  out = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size));
  return true;
}

bool arg_buffer(PyObject* obj, const char* name, HeldBuffer& out) {
  if (PyObject_GetBuffer(obj, &out.view, PyBUF_SIMPLE) != 0) return argument_error(name);
  // Set only after the buffer was obtained, so a failed request is not marked as one to release.
  out.held = true;
  return true;
}

bool arg_u64(PyObject* obj, const char* name, uint64_t& out) {
  return u64_value(obj, out) || argument_error(name);
}

bool arg_i64(PyObject* obj, const char* name, int64_t& out) {
  PyObject* index = PyNumber_Index(obj);
  if (!index) return argument_error(name);
  long long v = PyLong_AsLongLong(index);
  Py_DECREF(index);
  // -1 is also a valid argument, hence the second test for a pending exception.
  if (v == -1 && PyErr_Occurred()) return argument_error(name);
  out = v;
  return true;
}

bool arg_flag(PyObject* obj, const char* name, bool& out) {
  // Compares identities, so 1, 0 and other truthy or falsy objects are refused; an argument left
  // out counts as False.
  if (!obj || obj == Py_False) {
    out = false;
    return true;
  }
  if (obj == Py_True) {
    out = true;
    return true;
  }
  PyErr_SetString(PyExc_TypeError, "must be True or False");
  return argument_error(name);
}

bool arg_f64(PyObject* obj, const char* name, double& out) {
  if (obj == Py_None) {
    PyErr_SetString(PyExc_TypeError, "must be real number, not None");
    return argument_error(name);
  }
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) return argument_error(name);
  out = v;
  return true;
}

bool arg_opt_u64(PyObject* obj, const char* name, std::optional<uint64_t>& out) {
  if (!obj || obj == Py_None) {
    out.reset();
    return true;
  }
  uint64_t v;
  if (!arg_u64(obj, name, v)) return false;
  out = v;
  return true;
}

bool arg_str_list(PyObject* obj, const char* name, std::vector<std::string_view>& out, KeepAlive& keep) {
  Py_ssize_t hint = 0;
  bool ok = for_each_in_sequence(
      obj,
      [&](PyObject* item) {
        if (out.empty() && hint > 0) out.reserve(static_cast<size_t>(hint));
        // Stored before the conversion, so the reference has an owner even if `str_view` fails. An
        // iterator may create its items on the fly, and then this reference is all that keeps the
        // viewed text alive.
        keep.refs.push_back(item);
        std::string_view v;
        if (!str_view(item, v)) return false;
        out.push_back(v);
        return true;
      },
      hint);
  return ok || argument_error(name);
}

ByteChunks::~ByteChunks() {
  // Reference counts may be changed only with the interpreter lock. If unwinding gets here without
  // it, the references are left unreleased.
  if (!holds_interpreter_lock()) return;
  for (PyObject* r : keep) Py_DECREF(r);
}

bool arg_byte_chunks(PyObject* obj, const char* name, ByteChunks& out) {
  Py_ssize_t hint = 0;
  // Copies are made first and viewed afterwards, so that growing `storage` cannot
  // move memory that a view points into.
  std::vector<std::pair<bool, size_t>> where;  // (in place?, index)
  // For [b"ab", [1, 2], b"c"] this records (true, 0), (false, 0), (true, 1): bytes objects are
  // indexed in `keep`, converted copies in `storage`, and the order of `where` is the order of the
  // input.
  bool ok = for_each_in_sequence(
      obj,
      [&](PyObject* item) {
        if (where.empty() && hint > 0) where.reserve(static_cast<size_t>(hint));
        if (PyBytes_Check(item)) {
          out.keep.push_back(item);
          where.emplace_back(true, out.keep.size() - 1);
          return true;
        }
        out.storage.emplace_back();
        bool converted = byte_sequence(item, out.storage.back());
        Py_DECREF(item);
        where.emplace_back(false, out.storage.size() - 1);
        return converted;
      },
      hint);
  if (!ok) return argument_error(name);
  out.views.reserve(where.size());
  for (auto [in_place, i] : where) {
    if (in_place) {
      PyObject* b = out.keep[i];
      // Points into the bytes object itself, which `keep` holds for as long as `out` lives.
      out.views.emplace_back(reinterpret_cast<const uint8_t*>(PyBytes_AsString(b)),
                             static_cast<size_t>(PyBytes_Size(b)));
    } else {
      out.views.emplace_back(out.storage[i]);
    }
  }
  return true;
}

// --- results -------------------------------------------------------------------------

PyObject* to_py_str(std::string_view s) {
  // The text is decoded as UTF-8; invalid input gives null with an exception set.
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* to_py_bytes(std::span<const uint8_t> b) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
}

PyObject* to_py_bytes_list(const std::vector<Hash32>& list) {
  PyObject* out = PyList_New(static_cast<Py_ssize_t>(list.size()));
  if (!out) return nullptr;
  for (size_t i = 0; i < list.size(); ++i) {
    PyObject* item = to_py_bytes(list[i]);
    if (!item) {
      Py_DECREF(out);
      return nullptr;
    }
    // Takes over the reference to `item`, so there is no release here. On the early return above,
    // the list may be released while partly filled, since its remaining places are null.
    PyList_SetItem(out, static_cast<Py_ssize_t>(i), item);
  }
  return out;
}

// --- errors --------------------------------------------------------------------------

namespace {

// Sets each detail of `error` as an attribute of `exception`; false when that failed.
bool attach_details(PyObject* exception, const KestrumError& error) {
  for (const auto& [name, value] : error.details()) {
    PyObject* text = to_py_str(value);
    if (!text) return false;
    std::string attribute(name);
    // The exception takes its own reference to the text, so ours is released whether or not this
    // succeeds.
    int rc = PyObject_SetAttrString(exception, attribute.c_str(), text);
    Py_DECREF(text);
    if (rc != 0) return false;
  }
  return true;
}

// Keeps the exception already raised, adding the error's details to it.
PyObject* keep_pending(const KestrumError& error) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // Makes sure `value` is an exception instance, which the attributes need. If attaching fails,
  // that new error is dropped, because the exception raised first must be the one restored.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value && !attach_details(value, error)) PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  return nullptr;
}

}  // namespace

PyObject* py_err(const KestrumError& error) {
  // An exception can already be pending when a signal handler raised one during `CallScope::stop`.
  // It then wins over the core's error, so Ctrl-C arrives as KeyboardInterrupt.
  if (PyErr_Occurred()) return keep_pending(error);
  PyObject* type = PyExc_RuntimeError;
  switch (error.kind()) {
    case ErrorKind::Validation:
    case ErrorKind::ValidationList: type = PyExc_ValueError; break;
    case ErrorKind::Io: type = PyExc_OSError; break;
    case ErrorKind::Serialization: type = PyExc_TypeError; break;
    case ErrorKind::Runtime: type = PyExc_RuntimeError; break;
  }
  std::string text = error.display();
  PyObject* message = to_py_str(text);
  if (!message) return nullptr;
  // The message is the only argument, also for OSError (no errno/strerror split).
  PyObject* exception = PyObject_CallFunctionObjArgs(type, message, nullptr);
  Py_DECREF(message);
  if (!exception) return nullptr;
  if (!attach_details(exception, error)) {
    Py_DECREF(exception);
    return nullptr;
  }
  PyErr_SetObject(type, exception);
  Py_DECREF(exception);
  return nullptr;
}

namespace {

int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// 50 ms between signal checks while the lock is released, as each check has to take the lock and
// give it up again.
constexpr int64_t kUnlockedCheckIntervalNs = 50'000'000;

}  // namespace

namespace {
// Kept per thread and apart from CallScope, so that destructors such as `~ByteChunks`, which
// cannot see the scope, can still ask whether they may touch Python objects.
thread_local bool lock_released = false;
}  // namespace

bool holds_interpreter_lock() {
  return !lock_released;
}

// `check_` captures `this`, so the scope must stay at its address while the core can call the
// check. Without `unlock` the lock is kept and `released_` stays null.
CallScope::CallScope(bool unlock) : check_([this] { return stop(); }) {
  if (!unlock) return;
  lock_released = true;
  released_ = PyEval_SaveThread();
}

// The thread state is forgotten before the lock is taken back: taking it may end the
// thread (the interpreter is exiting), and the unwinding must not take it again.
void CallScope::relock() {
  // Does nothing while the lock is held, so a second call is harmless.
  if (!released_) return;
  PyEval_RestoreThread(std::exchange(released_, nullptr));
  // Cleared only after the lock is really back. If the thread ends inside the call above, the flag
  // stays set and the unwinding leaves Python references alone.
  lock_released = false;
}

bool CallScope::stop() {
  // The answer stays true once given: the handler's exception is then pending, and no further
  // handler should run on top of it.
  if (stopped_) return true;
  if (!released_) return stopped_ = PyErr_CheckSignals() != 0;
  int64_t now = monotonic_ns();
  // After a check at 100 ms, a call at 130 ms returns false at once, and one at 150 ms checks
  // again.
  if (now - last_check_ns_ < kUnlockedCheckIntervalNs) return false;
  last_check_ns_ = now;
  // `PyErr_CheckSignals` may run Python signal handlers, so it needs the lock.
  relock();
  stopped_ = PyErr_CheckSignals() != 0;
  // The lock is given up again even when stopping, because the core function is still running and
  // expects the state it was called in. The exception waits in the thread state until the final
  // `relock`.
  lock_released = true;
  released_ = PyEval_SaveThread();
  return stopped_;
}

// The type is created on first use and reused after that, so every raise and every `except` clause
// refers to the same class. Deriving from BaseException lets it pass through handlers written as
// `except Exception`.
PyObject* panic_exception() {
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "kestrum._core.PanicException",
      "Raised when the core finds one of its own invariants broken; not a subclass of Exception.", PyExc_BaseException,
      nullptr);
  return type;
}

}  // namespace kestrum::py
